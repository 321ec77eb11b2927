#include "usable_cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace base {
namespace {

std::string_view Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t\n") - start + 1);
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  s = Trim(s);
  int64_t n = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || err != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// `quota` microseconds of CPU time in every `period` are that many CPUs,
// rounded up: 1.5 CPUs let two threads run at once, for part of the time.
std::optional<unsigned> QuotaInCpus(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<int64_t>(cpus, UINT_MAX));
}

// mountinfo writes a space, tab, line feed and backslash in a path as a
// backslash and three octal digits.
std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A cgroup hierarchy as this process sees it: where the process's cgroup
// lies in it, and where (and from which of its cgroups down) it is mounted.
struct Hierarchy {
  std::string cgroup;  // from /proc/self/cgroup
  std::string root;    // the cgroup mounted, from mountinfo
  std::string mount_point;
};

enum class Version { kV1, kV2 };

std::optional<unsigned> LimitIn(const std::string& dir, Version version, const ReadText& read) {
  if (version == Version::kV2) {
    const std::optional<std::string> cpu_max = read(dir + "/cpu.max");
    return cpu_max ? CpuMaxLimit(*cpu_max) : std::nullopt;
  }
  const std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
  return quota && period ? CfsQuotaLimit(*quota, *period) : std::nullopt;
}

// The smallest limit from the process's own cgroup up to the mounted one:
// a limit on a parent holds for everything below it.
std::optional<unsigned> SmallestLimit(const Hierarchy& h, Version version, const ReadText& read) {
  std::string below_root;
  if (h.root == "/") {
    below_root = h.cgroup;
  } else if (h.cgroup == h.root || h.cgroup.starts_with(h.root + "/")) {
    below_root = h.cgroup.substr(h.root.size());
  } else {
    return std::nullopt;  // the process's cgroup is not inside this mount
  }
  while (below_root.ends_with('/')) below_root.pop_back();
  std::optional<unsigned> smallest;
  for (;;) {
    const std::optional<unsigned> limit = LimitIn(h.mount_point + below_root, version, read);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (below_root.empty()) return smallest;
    below_root.erase(below_root.rfind('/'));
  }
}

}  // namespace

std::optional<unsigned> CpuMaxLimit(std::string_view cpu_max) {
  std::istringstream fields{std::string(cpu_max)};
  std::string quota, period;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  const std::optional<int64_t> q = ParseInteger(quota), p = ParseInteger(period);
  return q && p ? QuotaInCpus(*q, *p) : std::nullopt;
}

std::optional<unsigned> CfsQuotaLimit(std::string_view quota_us, std::string_view period_us) {
  const std::optional<int64_t> q = ParseInteger(quota_us), p = ParseInteger(period_us);
  return q && p ? QuotaInCpus(*q, *p) : std::nullopt;
}

std::optional<unsigned> CgroupCpuLimit(std::string_view own_cgroups, std::string_view mountinfo,
                                       const ReadText& read) {
  // "0::/path" is the process's cgroup v2; "4:cpu,cpuacct:/path" its cgroup
  // in v1's hierarchy of the cpu controller.
  std::optional<std::string> v2_cgroup, v1_cgroup;
  for (std::string_view line : Split(own_cgroups, '\n')) {
    const std::vector<std::string_view> f = Split(line, ':');
    if (f.size() < 3) continue;
    // The path may itself hold colons.
    const std::string path(line.substr(f[0].size() + f[1].size() + 2));
    const std::vector<std::string_view> controllers = Split(f[1], ',');
    if (f[0] == "0" && f[1].empty()) v2_cgroup = path;
    if (std::find(controllers.begin(), controllers.end(), "cpu") != controllers.end()) v1_cgroup = path;
  }
  std::optional<unsigned> smallest;
  // "36 35 0:32 /root /mount/point options - cgroup2 cgroup2 rw,..."
  for (std::string_view line : Split(mountinfo, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> f = Split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> after = Split(line.substr(dash + 3), ' ');
    if (f.size() < 5 || after.size() < 3) continue;
    Version version;
    std::optional<std::string> cgroup;
    if (after[0] == "cgroup2") {
      version = Version::kV2;
      cgroup = v2_cgroup;
    } else if (after[0] == "cgroup") {
      const std::vector<std::string_view> options = Split(Trim(after[2]), ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
      version = Version::kV1;
      cgroup = v1_cgroup;
    } else {
      continue;
    }
    if (!cgroup) continue;
    const Hierarchy h{*cgroup, UnescapeMountPath(f[3]), UnescapeMountPath(f[4])};
    const std::optional<unsigned> limit = SmallestLimit(h, version, read);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
  }
  return smallest;
}

unsigned UsableCpuCount(unsigned affinity_cpus, std::optional<unsigned> limit) {
  return std::max(1u, limit ? std::min(affinity_cpus, *limit) : affinity_cpus);
}

namespace {

// The CPUs of the affinity mask; 0 when it cannot be read.
unsigned AffinityCpus() {
  // The mask may be larger than cpu_set_t on a machine of many CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, set);
    const int error = errno;
    const unsigned count = got == 0 ? static_cast<unsigned>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

unsigned UsableCpus() {
  static const unsigned cpus = [] {
    const std::optional<std::string> own = ReadFileText("/proc/self/cgroup");
    const std::optional<std::string> mounts = ReadFileText("/proc/self/mountinfo");
    const std::optional<unsigned> limit =
        own && mounts ? CgroupCpuLimit(*own, *mounts, ReadFileText) : std::nullopt;
    unsigned affinity = AffinityCpus();
    if (affinity == 0) affinity = std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    return UsableCpuCount(affinity, limit);
  }();
  return cpus;
}

}  // namespace base
