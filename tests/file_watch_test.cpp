#include "file_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_util.hpp"

using base::Status;
using store::FileSnapshot;
using store::FileWatch;

namespace {

namespace fs = std::filesystem;

// A data file two directories down: <tmp>/outer/inner/file.
struct Tree {
  // Members are initialised in the order they are declared and each path is built from an earlier
  // one, so dir has to stay first.
  TempDir dir;
  std::string outer = dir / "outer";
  std::string inner = outer + "/inner";
  std::string file = inner + "/file";
  Tree() {
    fs::create_directories(inner);
    WriteFile(file, "first");
  }
};

// Opens without O_TRUNC or O_CREAT and writes from offset 0, so the inode and its directory entry
// stay and only the bytes change: "FIRST" over "first" leaves the size at 5. A failed ASSERT
// leaves this helper only, not the calling test.
void WriteInPlace(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(FileWatch, EveryChangeToTheFileOrItsPathMovesTheCount) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> change;
  };
  const Case cases[] = {
      {"written in place", [](const Tree& t) { WriteInPlace(t.file, "FIRST"); }},
      {"truncated", [](const Tree& t) { fs::resize_file(t.file, 0); }},
      {"written through a hard link",
       [](const Tree& t) {
         fs::create_hard_link(t.file, t.dir / "link");
         WriteInPlace(t.dir / "link", "FIRST");
       }},
      {"renamed over",
       [](const Tree& t) {
         WriteFile(t.inner + "/new", "other");
         fs::rename(t.inner + "/new", t.file);
       }},
      {"removed", [](const Tree& t) { fs::remove(t.file); }},
      {"made unreadable", [](const Tree& t) { chmod(t.file.c_str(), 0); }},
      {"its directory made unreadable", [](const Tree& t) { chmod(t.inner.c_str(), 0); }},
      {"a directory on its path swapped by renames",
       [](const Tree& t) {
         // The replacement is complete before the two renames, which change only the entry "outer"
         // in the temporary folder. The old inner and file are not written to, so watching those
         // two alone would not be enough.
         fs::create_directories(t.dir / "other/inner");
         WriteFile(t.dir / "other/inner/file", "other");
         fs::rename(t.outer, t.dir / "old");
         fs::rename(t.dir / "other", t.outer);
       }},
      {"its directory swapped by renames",
       [](const Tree& t) {
         fs::create_directories(t.outer + "/next");
         WriteFile(t.outer + "/next/file", "other");
         fs::rename(t.inner, t.outer + "/old");
         fs::rename(t.outer + "/next", t.inner);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    FileWatch watch(tree.file);
    const uint64_t before = watch.Changes();
    ASSERT_NE(before, 0u);
    c.change(tree);
    const uint64_t after = watch.Changes();
    // A count of 0 passes here too, as before is known to be nonzero.
    EXPECT_NE(after, before);
    // Watching goes on after the change, on whatever the path now leads to.
    if (after != 0 && fs::exists(tree.file)) {
      EXPECT_EQ(watch.Changes(), after);
      WriteInPlace(tree.file, "again");
      EXPECT_NE(watch.Changes(), after);
    }
    chmod(tree.inner.c_str(), 0755);  // so that the folder can be removed
  }
}

TEST(FileWatch, ReadsAndOtherEntriesLeaveTheCount) {
  Tree tree;
  FileWatch watch(tree.file);
  const uint64_t before = watch.Changes();
  ASSERT_NE(before, 0u);
  EXPECT_EQ(ReadFile(tree.file), "first");
  WriteFile(tree.inner + "/file.tmp", "beside");
  fs::rename(tree.inner + "/file.tmp", tree.inner + "/sibling");
  fs::create_directory(tree.outer + "/beside");
  EXPECT_EQ(watch.Changes(), before);
}

TEST(FileWatch, SymbolicLinksOnThePathAreWatchedAsEntries) {
  Tree tree;
  fs::create_directory_symlink(tree.inner, tree.dir / "dir-link");  // absolute target
  fs::create_symlink("dir-link/file", tree.dir / "file-link");    // relative target
  FileWatch watch(tree.dir / "file-link");
  uint64_t count = watch.Changes();
  ASSERT_NE(count, 0u);
  // The steps build on each other: the second points dir-link at elsewhere, so the third writes
  // there, and the write after the loop hits a file the path has left.
  const std::function<void()> changes[] = {
      [&] { WriteInPlace(tree.file, "FIRST"); },
      [&] {  // the link to the directory pointed elsewhere
        fs::create_directories(tree.dir / "elsewhere");
        WriteFile(tree.dir / "elsewhere/file", "other");
        fs::create_directory_symlink(tree.dir / "elsewhere", tree.dir / "next-link");
        fs::rename(tree.dir / "next-link", tree.dir / "dir-link");
      },
      [&] { WriteInPlace(tree.dir / "elsewhere/file", "OTHER"); },
  };
  for (const auto& change : changes) {
    EXPECT_EQ(watch.Changes(), count);
    change();
    const uint64_t after = watch.Changes();
    EXPECT_NE(after, count);
    EXPECT_NE(after, 0u);
    count = after;
  }
  WriteInPlace(tree.file, "first");  // no longer on the path
  EXPECT_EQ(watch.Changes(), count);
}

TEST(FileWatch, PathsItCannotFollowAreNeverTakenForUnchanged) {
  Tree tree;
  fs::create_symlink("loop", tree.dir / "loop");
  // The first path does lead to the file, but through "..", and still has to give 0. As two calls
  // in a row both give 0, a caller comparing counts must treat 0 as changed, not as equal.
  for (const std::string& path :
       {tree.inner + "/../inner/file", tree.dir / "missing/file", tree.file + "/",
        tree.dir / "loop"}) {
    FileWatch watch(path);
    EXPECT_EQ(watch.Changes(), 0u) << path;
    EXPECT_EQ(watch.Changes(), 0u) << path;
  }
  // A file that is missing is watched from the moment it appears.
  FileWatch watch(tree.inner + "/later");
  EXPECT_EQ(watch.Changes(), 0u);
  WriteFile(tree.inner + "/later", "here");
  const uint64_t armed = watch.Changes();
  EXPECT_NE(armed, 0u);
  EXPECT_EQ(watch.Changes(), armed);
}

Status ReadWhole(const std::string& path, std::string* content) {
  if (!fs::exists(path)) return Status::NotFound("missing " + path);
  *content = ReadFile(path);
  return Status::OK();
}

TEST(FileSnapshot, SameBytesKeepTheirStorageAndVersion) {
  Tree tree;
  FileSnapshot snapshot(tree.file, ReadWhole);
  std::shared_ptr<const std::string> first, again, changed, restored;
  uint64_t v1 = 0, v2 = 0, v3 = 0, v4 = 0;
  ASSERT_TRUE(snapshot.Read(&first, &v1).ok());
  EXPECT_EQ(*first, "first");
  WriteInPlace(tree.file, "first");  // a change of nothing
  ASSERT_TRUE(snapshot.Read(&again, &v2).ok());
  // Compares the pointers, not the text: equal bytes must come back as the same string object.
  EXPECT_EQ(again, first);
  EXPECT_EQ(v2, v1);
  WriteInPlace(tree.file, "FIRST");
  ASSERT_TRUE(snapshot.Read(&changed, &v3).ok());
  EXPECT_EQ(*changed, "FIRST");
  EXPECT_NE(v3, v1);
  fs::remove(tree.file);
  EXPECT_FALSE(snapshot.Read(&restored, &v4).ok());
  EXPECT_EQ(restored, nullptr);
  WriteFile(tree.file, "FIRST");
  ASSERT_TRUE(snapshot.Read(&restored, &v4).ok());
  EXPECT_EQ(*restored, "FIRST");
  // The failed read in between must not move the version: the bytes equal those of the last
  // successful read, though the file is a new one.
  EXPECT_EQ(v4, v3);
}

}  // namespace
