#include "validate.hpp"

#include <gtest/gtest.h>

using base::Status;
using diary::StudyLog;
using diary::ValidateStudyLog;

namespace {

TEST(ValidateStudyLog, FirstBrokenRuleDecides) {
  const StudyLog good{"2024-01-01", "math", "", 1, "", 1};
  struct Case {
    StudyLog log;
    const char* want;  // nullptr: accepted
  };
  auto with = [&](auto change) {
    StudyLog log = good;
    change(log);
    return log;
  };
  const Case cases[] = {
      {good, nullptr},
      {StudyLog{}, "The Date is nil"},
      {with([](StudyLog& l) { l.Date.clear(); l.Subject.clear(); }), "The Date is nil"},
      {with([](StudyLog& l) { l.Date = " "; }), nullptr},
      {with([](StudyLog& l) { l.Subject.clear(); l.Duration = 0; }), "The Subject is nil"},
      {with([](StudyLog& l) { l.Duration = 0; l.ChallengeLevel = 9; }), "The Duration isn't right"},
      {with([](StudyLog& l) { l.Duration = INT64_MIN; }), "The Duration isn't right"},
      {with([](StudyLog& l) { l.Duration = INT64_MAX; l.ChallengeLevel = 5; }), nullptr},
      {with([](StudyLog& l) { l.ChallengeLevel = 0; }), "The ChallengeLavel isn't right"},
      {with([](StudyLog& l) { l.ChallengeLevel = 6; }), "The ChallengeLavel isn't right"},
      {with([](StudyLog& l) { l.ChallengeLevel = -3; }), "The ChallengeLavel isn't right"},
  };
  for (const Case& c : cases) {
    Status s = ValidateStudyLog(c.log);
    if (c.want == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want);
      EXPECT_TRUE(s.IsInvalidArgument()) << c.want;
    }
  }
}

}  // namespace
