/*
 * Checks that Wrap joins prefix and cause text with no separator of its own, and that the cause
 * stays readable through cause().
 */
#include "status.hpp"

#include <gtest/gtest.h>

TEST(Status, WrapKeepsCauseAndJoinsMessages) {
  Status cause = Status::Error("no such file");
  Status err = Status::Wrap("failed to open studylog.json:", cause);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "failed to open studylog.json:no such file");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "no such file");
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status::OK().cause(), nullptr);
}
