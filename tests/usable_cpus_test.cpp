// The CPUs a process may use: the cgroup limits as the kernel writes them,
// found through /proc/self/cgroup and /proc/self/mountinfo as hosts and
// containers lay them out, and the count they give with the affinity mask.

#include "usable_cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <optional>
#include <string>

using base::CfsQuotaLimit;
using base::CgroupCpuLimit;
using base::CpuMaxLimit;
using base::ReadText;
using base::UsableCpuCount;
using base::UsableCpus;

namespace {

TEST(UsableCpus, LimitTextsAreRoundedUpToWholeCpus) {
  struct Case {
    std::string cpu_max;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // one and a half CPUs let two threads run
      {"50000 100000\n", 1},
      {"100001 100000\n", 2},
      {"1000 1000\n", 1},
      {"", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"abc 100000\n", std::nullopt},
      {"200000\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuMaxLimit(c.cpu_max), c.cpus) << c.cpu_max;

  EXPECT_EQ(CfsQuotaLimit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CfsQuotaLimit("250000\n", "100000\n"), 3u);
  EXPECT_EQ(CfsQuotaLimit("100000\n", "100000\n"), 1u);
  EXPECT_EQ(CfsQuotaLimit("100000\n", "0\n"), std::nullopt);
  EXPECT_EQ(CfsQuotaLimit("", "100000\n"), std::nullopt);
}

// A reader of the fixture's files; any other file cannot be read.
ReadText Files(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

constexpr char kV2Mount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(UsableCpus, CgroupV2LimitOfTheOwnCgroupOrAParent) {
  // In a container with its own cgroup namespace: the process sits at the
  // root of what it sees, where `docker run --cpus 2` sets the limit.
  EXPECT_EQ(CgroupCpuLimit("0::/\n", kV2Mount, Files({{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}})), 2u);
  EXPECT_EQ(CgroupCpuLimit("0::/\n", kV2Mount, Files({{"/sys/fs/cgroup/cpu.max", "max 100000\n"}})),
            std::nullopt);

  // A service on a host: its own unit has no limit, the slice above it
  // has; the smaller of two limits holds.
  const char own[] = "0::/system.slice/studylog.service\n";
  EXPECT_EQ(CgroupCpuLimit(own, kV2Mount,
                           Files({{"/sys/fs/cgroup/system.slice/studylog.service/cpu.max", "max 100000\n"},
                                  {"/sys/fs/cgroup/system.slice/cpu.max", "350000 100000\n"}})),
            4u);
  EXPECT_EQ(CgroupCpuLimit(own, kV2Mount,
                           Files({{"/sys/fs/cgroup/system.slice/studylog.service/cpu.max", "50000 100000\n"},
                                  {"/sys/fs/cgroup/system.slice/cpu.max", "350000 100000\n"}})),
            1u);
  // No cpu.max anywhere (the cpu controller not enabled): no limit.
  EXPECT_EQ(CgroupCpuLimit(own, kV2Mount, Files({})), std::nullopt);
  // Without a cgroup2 mount the v2 cgroup is not looked for.
  EXPECT_EQ(CgroupCpuLimit(own, "", Files({{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}})), std::nullopt);
}

TEST(UsableCpus, CgroupV1CpuControllerWhereverItIsMounted) {
  // Docker on cgroup v1 without a cgroup namespace: the container's own
  // cgroup is mounted as the hierarchy's root, under a joined name.
  const char own[] =
      "12:pids:/docker/4f1e\n"
      "4:cpu,cpuacct:/docker/4f1e\n"
      "1:name=systemd:/docker/4f1e\n";
  const char mounts[] =
      "700 690 0:60 /docker/4f1e /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
      "701 690 0:61 /docker/4f1e /sys/fs/cgroup/pids ro,nosuid - cgroup cgroup rw,pids\n";
  EXPECT_EQ(CgroupCpuLimit(own, mounts,
                           Files({{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
                                  {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}})),
            2u);

  // A hybrid host (this layout is a real one): v1 cpu at the root with no
  // quota, cpuacct apart (not the cpu controller, whatever its files say),
  // the unified hierarchy without the cpu controller.
  const char host_own[] = "9:name=systemd:/\n4:memory:/jobs/7\n2:cpuacct:/\n1:cpu:/\n0::/\n";
  const char host_mounts[] =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::map<std::string, std::string> host_files = {
      {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
      {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n"},
      {"/sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"},
  };
  EXPECT_EQ(CgroupCpuLimit(host_own, host_mounts, Files(host_files)), std::nullopt);
  // The same host with a unified cgroup limited: both hierarchies count.
  std::map<std::string, std::string> limited = host_files;
  limited["/sys/fs/cgroup/unified/cpu.max"] = "300000 100000\n";
  EXPECT_EQ(CgroupCpuLimit(host_own, host_mounts, Files(limited)), 3u);
}

TEST(UsableCpus, CgroupOutsideItsMountOrUnderAnEscapedPath) {
  // A mount of another part of the hierarchy says nothing of this process.
  const char elsewhere[] = "50 23 0:26 /other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(CgroupCpuLimit("0::/mine\n", elsewhere,
                           Files({{"/sys/fs/cgroup/cpu.max", "100000 100000\n"},
                                  {"/sys/fs/cgroup/mine/cpu.max", "100000 100000\n"}})),
            std::nullopt);
  // "/otherwise" is not inside "/other".
  EXPECT_EQ(CgroupCpuLimit("0::/otherwise\n", elsewhere, Files({{"/sys/fs/cgroup/wise/cpu.max", "1 1\n"}})),
            std::nullopt);
  EXPECT_EQ(CgroupCpuLimit("0::/other/job\n", elsewhere,
                           Files({{"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}})),
            2u);
  // mountinfo writes a space in a path as \040.
  const char spaced[] = "51 23 0:26 / /run/cg\\040root rw - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(CgroupCpuLimit("0::/a:b\n", spaced, Files({{"/run/cg root/a:b/cpu.max", "400000 100000\n"}})),
            4u);
}

TEST(UsableCpus, AffinityCappedByTheLimitAndNeverZero) {
  EXPECT_EQ(UsableCpuCount(15, std::nullopt), 15u);
  EXPECT_EQ(UsableCpuCount(15, 2u), 2u);
  EXPECT_EQ(UsableCpuCount(2, 8u), 2u);
  EXPECT_EQ(UsableCpuCount(0, std::nullopt), 1u);
  EXPECT_EQ(UsableCpuCount(1, 1u), 1u);
}

TEST(UsableCpus, ThisProcessGetsAtLeastOneAndNoMoreThanItsMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = UsableCpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
