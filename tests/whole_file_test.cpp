#include "whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_util.hpp"

using base::ReadWholeRegularFile;

namespace {

// Only a regular file within the limit is read, and nothing waits: a named
// pipe without a writer, a device that never ends.
TEST(ReadWholeRegularFile, ReadsOnlyARegularFileWithinTheLimit) {
  TempDir dir;
  const std::string file = dir / "file";
  WriteFile(file, "12345");
  std::string out = "left over";
  ASSERT_TRUE(ReadWholeRegularFile(file, 5, out).ok());
  EXPECT_EQ(out, "12345");
  EXPECT_EQ(ReadWholeRegularFile(file, 4, out).message(), "read " + file + ": larger than 4 bytes");

  const std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
    bool opened;
  };
  const Case cases[] = {
      {pipe, "read " + pipe + ": not a regular file", true},
      {"/dev/zero", "read /dev/zero: not a regular file", true},
      {"/dev/urandom", "read /dev/urandom: not a regular file", true},
      {dir / "", "read " + (dir / "") + ": Is a directory", true},
      {dir / "missing", "open " + (dir / "missing") + ": No such file or directory", false},
  };
  for (const Case& c : cases) {
    bool opened = !c.opened;
    EXPECT_EQ(ReadWholeRegularFile(c.path, 1 << 20, out, &opened).message(), c.message);
    EXPECT_EQ(opened, c.opened) << c.path;
  }
}

}  // namespace
