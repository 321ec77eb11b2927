#pragma once
// How many CPUs this process may use: the CPUs of its affinity mask, fewer
// where its cgroup limits its CPU time (a container given two CPUs on a
// larger host, a systemd CPUQuota). Threads sized by the machine's count
// instead would only take turns on the CPUs they are given.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The limit of a cgroup v2 cpu.max text ("max 100000", "150000 100000"),
// as CPUs rounded up; nullopt when it sets none or cannot be read.
std::optional<unsigned> CpuMaxLimit(std::string_view cpu_max);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts
// (a quota of -1 sets none).
std::optional<unsigned> CfsQuotaLimit(std::string_view quota_us, std::string_view period_us);

// A file's whole text, or nullopt when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The smallest CPU limit, rounded up, set on the process's cgroup or on one
// above it that its mount shows, for cgroup v2 and for v1's cpu
// controller; nullopt where none is set. `own_cgroups` is the text of
// /proc/self/cgroup, `mountinfo` that of /proc/self/mountinfo; `read` reads
// the controllers' files.
std::optional<unsigned> CgroupCpuLimit(std::string_view own_cgroups, std::string_view mountinfo,
                                       const ReadText& read);

// The CPUs of the affinity mask, no more than the limit, and at least 1.
unsigned UsableCpuCount(unsigned affinity_cpus, std::optional<unsigned> limit);

// UsableCpuCount for this process as it started: its affinity mask and its
// cgroup's limit, read on the first call and kept.
unsigned UsableCpus();

}  // namespace base
