#include "whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_util.hpp"

using base::ReadWholeRegularFile;
using base::Status;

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
  Status too_large = ReadWholeRegularFile(file, 4, out);
  EXPECT_EQ(too_large.message(), "read " + file + ": larger than 4 bytes");
  EXPECT_TRUE(too_large.IsIOError());

  const std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
    bool opened;
    Status::Code kind;
  };
  const Case cases[] = {
      {pipe, "read " + pipe + ": not a regular file", true, Status::Code::kIOError},
      {"/dev/zero", "read /dev/zero: not a regular file", true, Status::Code::kIOError},
      {"/dev/urandom", "read /dev/urandom: not a regular file", true, Status::Code::kIOError},
      {dir / "", "read " + (dir / "") + ": Is a directory", true, Status::Code::kIOError},
      {dir / "missing", "open " + (dir / "missing") + ": No such file or directory", false,
       Status::Code::kNotFound},
  };
  for (const Case& c : cases) {
    bool opened = !c.opened;
    Status s = ReadWholeRegularFile(c.path, 1 << 20, out, &opened);
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(s.code(), c.kind) << c.path;
    EXPECT_EQ(opened, c.opened) << c.path;
  }
}

}  // namespace
