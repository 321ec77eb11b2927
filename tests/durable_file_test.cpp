#include "durable_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "test_util.hpp"

using base::Status;
using store::DataFileLock;
using store::FileReplacement;
using store::ReplaceFileDurably;
using store::ReplaceMode;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// True when another open file description can take the lock at once.
bool LockIsFree(const std::string& lock_path) {
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << lock_path;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  EXPECT_TRUE(free || errno == EWOULDBLOCK);
  close(fd);
  return free;
}

}  // namespace

TEST(ReplaceFileDurably, ReplacesTheContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string file = dir / "data.json";
  WriteFile(file, "old content, longer than the new");
  ASSERT_TRUE(ReplaceFileDurably(file, "new").ok());
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // A missing file is created.
  const std::string fresh = dir / "fresh.json";
  ASSERT_TRUE(ReplaceFileDurably(fresh, "[]\n").ok());
  EXPECT_EQ(ReadFile(fresh), "[]\n");
}

// A symbolic link in the file's place is replaced, not written through.
TEST(ReplaceFileDurably, ReplacesASymlinkRatherThanItsTarget) {
  TempDir dir;
  const std::string target = dir / "target.json";
  const std::string file = dir / "data.json";
  WriteFile(target, "[]");
  std::filesystem::create_symlink(target, file);
  ASSERT_TRUE(ReplaceFileDurably(file, "new").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(ReadFile(target), "[]");
}

TEST(ReplaceFileDurably, NewFileModeFollowsTheUmaskAndOwnerAndModeCanBeKept) {
  TempDir dir;
  const std::string file = dir / "data.json";
  WriteFile(file, "old");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const gid_t other_group = getgid() == 0 ? 1 : getgid();  // only root may give any group
  ASSERT_EQ(chown(file.c_str(), getuid(), other_group), 0);

  const mode_t old_mask = umask(022);
  Status fresh = ReplaceFileDurably(file, "one");
  ASSERT_TRUE(fresh.ok()) << fresh.message();
  EXPECT_EQ(ModeOf(file), 0644u);

  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(chown(file.c_str(), getuid(), other_group), 0);
  Status kept = ReplaceFileDurably(file, "two", ReplaceMode::kKeepOwnerAndMode);
  umask(old_mask);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(ReadFile(file), "two");
  EXPECT_EQ(ModeOf(file), 0640u);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, other_group);

  // There is nothing to keep from a missing file.
  const std::string missing = dir / "missing.json";
  Status none = ReplaceFileDurably(missing, "x", ReplaceMode::kKeepOwnerAndMode);
  EXPECT_EQ(none.message().rfind("failed keep the owner and mode of " + missing + ": stat " + missing + ": ", 0), 0u)
      << none.message();
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(missing + ".tmp"));
}

// Each step that fails leaves the file as it was and no temporary file.
TEST(ReplaceFileDurably, FailuresLeaveTheFileAlone) {
  TempDir dir;
  // The temporary file cannot be created inside a missing folder.
  const std::string in_missing = dir / "missing/data.json";
  Status create = ReplaceFileDurably(in_missing, "x");
  EXPECT_EQ(create.message().rfind("failed create the " + in_missing + ":open " + in_missing + ".tmp: ", 0), 0u)
      << create.message();

  // A write cut short by the file size limit.
  const std::string file = dir / "data.json";
  WriteFile(file, "old");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status write = ReplaceFileDurably(file, "more than four bytes");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(write.message(), "failed encode the " + file + ": write " + file + ".tmp: File too large");
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // Renaming over a non-empty directory fails.
  const std::string folder = dir / "folder";
  std::filesystem::create_directories(folder + "/inside");
  Status rename = ReplaceFileDurably(folder, "x");
  EXPECT_EQ(rename.message().rfind("failed rename the " + folder + ".tmp to " + folder + ": rename ", 0), 0u)
      << rename.message();
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));

}

// A hard or symbolic link planted at the temporary name is dropped, never
// written through: the file it leads to keeps its content, owner and mode.
TEST(ReplaceFileDurably, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  for (bool hard : {true, false}) {
    for (ReplaceMode mode : {ReplaceMode::kNewFile, ReplaceMode::kKeepOwnerAndMode}) {
      SCOPED_TRACE(std::string(hard ? "hard" : "symbolic") + " link, mode " + std::to_string(static_cast<int>(mode)));
      TempDir dir;
      const std::string file = dir / "data.json";
      const std::string target = dir / "target";
      WriteFile(file, "old");
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
      WriteFile(target, "target");
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      if (hard) {
        std::filesystem::create_hard_link(target, file + ".tmp");
      } else {
        std::filesystem::create_symlink(target, file + ".tmp");
      }
      Status s = ReplaceFileDurably(file, "new", mode);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(ReadFile(file), "new");
      EXPECT_EQ(ReadFile(target), "target");
      EXPECT_EQ(ModeOf(target), 0644u);
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    }
  }
}

// A user who may not give the file its owner still keeps its mode; the
// file then belongs to that user, which the replacement says.
TEST(ReplaceFileDurably, KeepsTheModeWhereTheOwnerCannotBeKept) {
  if (getuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string file = dir / "data.json";
  WriteFile(file, "old");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    umask(022);
    bool owner_kept = true;
    Status s = ReplaceFileDurably(file, "new", ReplaceMode::kKeepOwnerAndMode, &owner_kept);
    _exit(!s.ok() ? 1 : owner_kept ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not replaced, 2: cannot drop root, 3: owner said kept";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileReplacement, WrittenButNotRenamedIsDropped) {
  TempDir dir;
  const std::string file = dir / "data.json";
  WriteFile(file, "old");
  {
    FileReplacement replacement(file);
    ASSERT_TRUE(replacement.Write("new").ok());
    EXPECT_EQ(ReadFile(file + ".tmp"), "new");
    EXPECT_EQ(ReadFile(file), "old");  // readers see the old file until the rename
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(ReadFile(file), "old");
}

TEST(DataFileLock, ExcludesAnotherHolderUntilReleased) {
  TempDir dir;
  const std::string file = dir / "data.json";
  std::atomic<bool> second_holds{false};
  std::thread second;
  {
    DataFileLock first(file);
    ASSERT_TRUE(first.status().ok()) << first.status().message();
    EXPECT_FALSE(LockIsFree(file + ".lock"));
    second = std::thread([&] {
      DataFileLock lock(file);
      EXPECT_TRUE(lock.status().ok()) << lock.status().message();
      second_holds = true;
    });
    // Gives the second thread time to reach flock: it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_holds.load());
  }
  second.join();
  EXPECT_TRUE(second_holds.load());
  EXPECT_TRUE(LockIsFree(file + ".lock"));
}

// root running an editor creates the lock file 0644 as root; the service,
// running as its own user, must still be able to lock it.
TEST(DataFileLock, ServesALockFileTheProcessCannotWrite) {
  TempDir dir;
  const std::string file = dir / "data.json";
  WriteFile(file + ".lock", "");
  ASSERT_EQ(chmod((file + ".lock").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root, become a user the file's mode applies to.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    if (access((file + ".lock").c_str(), W_OK) == 0) _exit(3);
    DataFileLock lock(file);
    _exit(lock.status().ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not locked, 2: cannot drop root, 3: the file is writable";
}

TEST(DataFileLock, ReportsALockFileItCannotOpen) {
  TempDir dir;
  const std::string in_missing = dir / "missing/data.json";
  DataFileLock lock(in_missing);
  EXPECT_EQ(lock.status().message().rfind("failed lock the " + in_missing + ": open " + in_missing + ".lock: ", 0),
            0u)
      << lock.status().message();
}
