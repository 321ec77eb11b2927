#include "study_log.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "reference_queries.hpp"
#include "study_log_fixtures.hpp"

using base::Status;
using diary::DecodeLogs;
using diary::DecodeStudyLog;
using diary::EncodeListing;
using diary::EncodeLogsCompact;
using diary::EncodeLogsIndented;
using diary::EncodeSummary;
using diary::EncodeWithAdded;
using diary::LogList;
using diary::StudyLog;
using diary::TotalDuration;

namespace {

TEST(DecodeLogs, AcceptedContents) {
  struct Case {
    const char* content;
    LogList want;
  };
  const Case cases[] = {
      {"null", std::nullopt},
      {" \t\r\n[] ", std::vector<StudyLog>{}},
      {"[null]", std::vector<StudyLog>{StudyLog{}}},
      // Anything after the first value is never looked at.
      {"[] this is not json", std::vector<StudyLog>{}},
      {"null null", std::nullopt},
      // Exact names win; other letter cases reach the field; unknown members
      // are skipped; a later member wins unless it is null.
      {R"([{"Date":"d","SUBJECT":"s","theme":"t","duration":5,"extra":{"a":[1,2]},)"
       R"("challenge_level":2,"Duration":null,"date":"D"}])",
       std::vector<StudyLog>{StudyLog{"D", "s", "t", 5, "", 2}}},
      {"[{\"\xC5\xBFubject\":\"long s\"}]", std::vector<StudyLog>{StudyLog{"", "long s", "", 0, "", 0}}},
      {R"([{"date":null,"duration":-9223372036854775808}])",
       std::vector<StudyLog>{StudyLog{"", "", "", std::numeric_limits<int64_t>::min(), "", 0}}},
      // Invalid UTF-8 is repaired, one U+FFFD per bad byte.
      {"[{\"theme\":\"a\xFF\xFE" "b\"}]", std::vector<StudyLog>{StudyLog{"", "", "a\uFFFD\uFFFDb", 0, "", 0}}},
  };
  for (const Case& c : cases) {
    LogList logs = std::vector<StudyLog>{Log("stale", "stale")};
    Status s = DecodeLogs(c.content, &logs);
    ASSERT_TRUE(s.ok()) << c.content << ": " << s.message();
    EXPECT_EQ(logs, c.want) << c.content;
  }
}

TEST(DecodeLogs, RejectedContents) {
  const char* cases[] = {
      "",                                   // empty file
      "\xEF\xBB\xBF[]",                     // byte-order mark
      "{}",                                 // not an array
      "[1]",                                // element not an object
      "[[]]",
      R"([{"duration":"30"}])",             // text for a number
      R"([{"duration":1.0}])",              // fraction
      R"([{"duration":1e2}])",              // exponent
      R"([{"duration":9223372036854775808}])",  // out of range
      R"([{"date":5}])",                    // number for a text
      R"([{"date":"x"},)",                  // truncated
      R"([{"date":"x"})",
      R"([{"other":[1,}])",                 // unknown member must still be valid
      "garbage",
  };
  for (const char* content : cases) {
    LogList logs = std::vector<StudyLog>{};
    Status s = DecodeLogs(content, &logs);
    EXPECT_FALSE(s.ok()) << content;
    EXPECT_FALSE(logs.has_value()) << "a failed read must not hand out a partial list: " << content;
  }
}

TEST(DecodeLogs, MillionLevelNestingFailsCleanly) {
  LogList logs;
  EXPECT_FALSE(DecodeLogs(std::string(1000000, '['), &logs).ok());
}

TEST(EncodeLogsIndented, LayoutWithEscapes) {
  LogList logs = std::vector<StudyLog>{
      StudyLog{"2024-01-02", "math", "<b>&\"\\", 30, "", 1},
      StudyLog{"", "art \u2028", "caf\u00e9/\x7f", -1, "hard\n", 5},
  };
  std::string file = "prefix";
  EncodeLogsIndented(logs, file);
  EXPECT_EQ(file, "prefix"
            "[\n"
            " {\n"
            "  \"date\": \"2024-01-02\",\n"
            "  \"subject\": \"math\",\n"
            "  \"theme\": \"\\u003cb\\u003e\\u0026\\\"\\\\\",\n"
            "  \"duration\": 30,\n"
            "  \"challenge_level\": 1\n"
            " },\n"
            " {\n"
            "  \"date\": \"\",\n"
            "  \"subject\": \"art \\u2028\",\n"
            "  \"theme\": \"caf\u00e9/\x7f\",\n"
            "  \"duration\": -1,\n"
            "  \"challenge\": \"hard\\n\",\n"
            "  \"challenge_level\": 5\n"
            " }\n"
            "]\n");

  LogList back;
  ASSERT_TRUE(DecodeLogs(std::string_view(file).substr(6), &back).ok());
  EXPECT_EQ(back, logs);

  std::string empty, absent;
  EncodeLogsIndented(std::vector<StudyLog>{}, empty);
  EXPECT_EQ(empty, "[]\n");
  EncodeLogsIndented(std::nullopt, absent);
  EXPECT_EQ(absent, "null\n");
}

// ---- Queries and JSON forms ----

TEST(FilterLogsBySubject, Cases) {
  const LogList logs = std::vector<StudyLog>{Log("1", "math"), Log("2", "Math"), Log("3", "math "),
                                            Log("4", "math")};
  auto dates = [](const LogList& l) {
    std::string s;
    for (const StudyLog& log : *l) s += log.Date;
    return s;
  };
  EXPECT_EQ(dates(FilterLogsBySubject(logs, "math")), "14");
  EXPECT_EQ(dates(FilterLogsBySubject(logs, "Math")), "2");
  EXPECT_EQ(dates(FilterLogsBySubject(logs, "")), "1234");
  LogList none = FilterLogsBySubject(logs, "art");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(FilterLogsBySubject(std::nullopt, "math").has_value());
}

TEST(BuildSkill, SummarisesAndEncodes) {
  SkillResponse skill = BuildSkill(std::vector<StudyLog>{Log("1", "math", 10), Log("2", "art", 20),
                                                         Log("3", "math", 30), Log("4", "", 5),
                                                         Log("5", "Art", 1)});
  EXPECT_EQ(skill.Count, 5);
  EXPECT_EQ(skill.TotalDurationMin, 66);
  EXPECT_EQ(skill.Subjects, (std::vector<std::string>{"Art", "art", "math"}));

  std::string empty, absent;
  EncodeSkill(BuildSkill(std::vector<StudyLog>{}), empty);
  EncodeSkill(BuildSkill(std::nullopt), absent);
  EXPECT_EQ(empty, "{\"count\":0,\"total_duration_min\":0,\"subjects\":[],\"logs\":[]}\n");
  EXPECT_EQ(absent, "{\"count\":0,\"total_duration_min\":0,\"subjects\":[],\"logs\":null}\n");

  std::string one;
  EncodeSkill(BuildSkill(std::vector<StudyLog>{StudyLog{"d", "s", "t", 5, "c<", 2}}), one);
  EXPECT_EQ(one,
            "{\"count\":1,\"total_duration_min\":5,\"subjects\":[\"s\"],\"logs\":[{\"date\":\"d\","
            "\"subject\":\"s\",\"theme\":\"t\",\"duration\":5,\"challenge\":\"c\\u003c\","
            "\"challenge_level\":2}]}\n");
}

TEST(BuildSkill, TotalIsTheExactSumHeldAtTheBounds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<int64_t> durations;  // in file order
    int64_t want;
  };
  const Case cases[] = {
      {{kMax, 1, -92}, kMax - 91},                     // passes above the bound, ends inside
      {{kMin, -1, 30}, kMin + 29},                     // passes below the bound, ends inside
      {{kMin, kMin, kMax, 4611686018427387904}, -4611686018427387905},
      {{kMax, 1}, kMax},                               // ends above: held
      {{kMin, -1}, kMin},                              // ends below: held
      {{kMax, kMax, kMin, kMin}, -2},
      {{kMax, 0}, kMax},                               // exactly at the bounds
      {{kMin, 0}, kMin},
      {{kMax, kMax, kMax, -1}, kMax},
      {{kMin, kMin, kMin, kMax, kMax, kMax}, -3},
  };
  for (const Case& c : cases) {
    std::vector<StudyLog> logs;
    for (int64_t d : c.durations) logs.push_back(Log("", "", d));
    EXPECT_EQ(TotalDuration(logs), c.want);
    // The one-pass summary of the same entries agrees.
    std::string file, skill;
    EncodeLogsIndented(logs, file);
    ASSERT_TRUE(EncodeSummary(file, skill).ok());
    EXPECT_NE(skill.find("\"total_duration_min\":" + std::to_string(c.want) + ","),
              std::string::npos)
        << skill;
  }
}


// The listing and the summary are made in one pass that reuses one record
// for every entry; they must match what the decoded list gives, byte for
// byte, also where a reused record could leak one entry's fields into the
// next (null members, null entries, members left out).
TEST(OnePassReads, MatchTheDecodedList) {
  const char* subjects[] = {"", "math", "Math", "art", "\xE6\x95\xB0\xE5\xAD\xA6", "none"};
  for (const char* content : kVariedContents) {
    LogList logs;
    ASSERT_TRUE(DecodeLogs(content, &logs).ok()) << content;
    for (const char* subject : subjects) {
      std::string want = "prefix", got = "prefix";
      EncodeLogsCompact(FilterLogsBySubject(logs, subject), want);
      ASSERT_TRUE(EncodeListing(content, subject, got).ok()) << content;
      EXPECT_EQ(got, want) << content << " subject " << subject;
    }
    std::string want = "prefix", got = "prefix";
    EncodeSkill(BuildSkill(logs), want);
    ASSERT_TRUE(EncodeSummary(content, got).ok()) << content;
    EXPECT_EQ(got, want) << content;
  }
}

TEST(OnePassReads, FailuresLeaveTheOutputAlone) {
  // Broken after entries that were already encoded.
  const std::string broken = R"([{"subject":"math"},{"subject":"art"},{"duration":"x"}])";
  std::string out = "kept";
  EXPECT_FALSE(EncodeListing(broken, "", out).ok());
  EXPECT_FALSE(EncodeSummary(broken, out).ok());
  EXPECT_FALSE(EncodeWithAdded(broken, {}, out).ok());
  EXPECT_EQ(out, "kept");
}

// The rewrite that adds entries must be what writing the decoded list with
// them would give, byte for byte.
TEST(EncodeWithAdded, MatchesTheDecodedListWithTheEntriesPushedBack) {
  const StudyLog added[] = {{"2024-05-01", "<new>", "t\u2028", 5, "c&", 2}, {"2024-05-02", "", "", 0, "", 0}};
  for (const char* content : kVariedContents) {
    LogList logs;
    ASSERT_TRUE(DecodeLogs(content, &logs).ok()) << content;
    if (!logs) logs.emplace();
    logs->insert(logs->end(), std::begin(added), std::end(added));
    std::string want = "prefix", got = "prefix";
    EncodeLogsIndented(logs, want);
    ASSERT_TRUE(EncodeWithAdded(content, {&added[0], &added[1]}, got).ok()) << content;
    EXPECT_EQ(got, want) << content;
  }
}

// What each added record costs adds up to the rewrite's size, whatever the
// records before it: the store's limit is kept on this.
TEST(AddedSize, AddsUpToTheRewrite) {
  const StudyLog added[] = {{"2024-05-01", "<new>", "t\u2028\x01", 5, "c&", 2}, {"", "", "", 0, "", 0}};
  for (const char* content : kVariedContents) {
    std::string none, one, both;
    ASSERT_TRUE(EncodeWithAdded(content, {}, none).ok()) << content;
    ASSERT_TRUE(EncodeWithAdded(content, {&added[0]}, one).ok()) << content;
    ASSERT_TRUE(EncodeWithAdded(content, {&added[0], &added[1]}, both).ok()) << content;
    EXPECT_EQ(one.size(), none.size() + AddedSize(added[0])) << content;
    EXPECT_EQ(both.size(), one.size() + AddedSize(added[1])) << content;
  }
}

TEST(DecodeStudyLog, ReportsWhereTheFirstValueEnds) {
  StudyLog log;
  size_t consumed = 0;
  ASSERT_TRUE(DecodeStudyLog(R"( {"date":"d"}  {"x":1})", &log, &consumed).ok());
  EXPECT_EQ(log.Date, "d");
  EXPECT_EQ(consumed, 13u);
  StudyLog untouched = Log("keep", "keep");
  ASSERT_TRUE(DecodeStudyLog("null", &untouched, &consumed).ok());
  EXPECT_EQ(untouched, Log("keep", "keep"));
  for (const char* bad : {"", "[]", "\"x\"", "{", "\xEF\xBB\xBF{}", R"({"duration":"1"})"}) {
    StudyLog l;
    EXPECT_FALSE(DecodeStudyLog(bad, &l, &consumed).ok()) << bad;
  }
}

}  // namespace
