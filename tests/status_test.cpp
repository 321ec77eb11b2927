#include "status.hpp"

#include <gtest/gtest.h>

using base::Status;

TEST(Status, WrapKeepsCauseAndJoinsMessages) {
  Status cause = Status::NotFound("no such file");
  Status err = Status::Wrap("failed to open studylog.json:", cause);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "failed to open studylog.json:no such file");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "no such file");
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status::OK().cause(), nullptr);
}

// Callers choose their reply by the kind, also through wrappings, so each
// constructor must give its own kind and only that one.
TEST(Status, KindsSurviveWrappingAndAreDistinct) {
  struct Case {
    Status status;
    Status::Code code;
  } cases[] = {
      {Status::OK(), Status::Code::kOk},
      {Status::NotFound("m"), Status::Code::kNotFound},
      {Status::Corruption("m"), Status::Code::kCorruption},
      {Status::InvalidArgument("m"), Status::Code::kInvalidArgument},
      {Status::IOError("m"), Status::Code::kIOError},
  };
  for (const Case& c : cases) {
    const Status& s = c.status;
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.IsNotFound(), c.code == Status::Code::kNotFound);
    EXPECT_EQ(s.IsCorruption(), c.code == Status::Code::kCorruption);
    EXPECT_EQ(s.IsInvalidArgument(), c.code == Status::Code::kInvalidArgument);
    EXPECT_EQ(s.IsIOError(), c.code == Status::Code::kIOError);
    if (s.ok()) continue;
    const Status twice = Status::Wrap("outer: ", Status::Wrap("inner: ", s));
    EXPECT_EQ(twice.code(), c.code);
    EXPECT_EQ(twice.message(), "outer: inner: m");
  }
}
