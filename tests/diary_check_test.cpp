#include "diary_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using diary::CheckDiary;
using diary::DescribeProblem;
using diary::DiaryProblem;
using diary::LogList;
using diary::StudyLog;

namespace {

// A diary in the data file's form: entry 1 on lines 2-9, entry 2 on 10-16.
const std::string kDiary =
    "[\n"
    " {\n"
    "  \"date\": \"2026-12-14\",\n"
    "  \"subject\": \"math\",\n"
    "  \"theme\": \"eigenvalues\",\n"
    "  \"duration\": 50,\n"
    "  \"challenge\": \"proofs\",\n"
    "  \"challenge_level\": 4\n"
    " },\n"
    " {\n"
    "  \"date\": \"2026-12-15\",\n"
    "  \"subject\": \"piano\",\n"
    "  \"theme\": \"scales\",\n"
    "  \"duration\": 30,\n"
    "  \"challenge_level\": 2\n"
    " }\n"
    "]\n";

// kDiary with its first `from` replaced by `to`.
std::string Edited(const std::string& from, const std::string& to) {
  std::string text = kDiary;
  const size_t at = text.find(from);
  // EXPECT is used because ASSERT cannot return from a function with a result. If `from` is
  // missing, the replace below throws std::out_of_range, so the test still stops.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Turns problems into their messages, so one comparison checks number, order and wording, and a
// failure prints readable text.
std::vector<std::string> Described(const std::vector<DiaryProblem>& problems) {
  std::vector<std::string> out;
  for (const DiaryProblem& p : problems) out.push_back(DescribeProblem(p));
  return out;
}

TEST(CheckDiary, AcceptsWhatTheServiceReadsWhole) {
  struct Case {
    std::string text;
    size_t entries;  // SIZE_MAX: an absent list
  };
  // The last text mixes letter case in its keys, leaves out the theme, and uses the lowest
  // accepted duration, 1, and the highest level, 5.
  const Case cases[] = {
      {kDiary, 2},
      {"[]\n", 0},
      {"null\n", SIZE_MAX},
      {" \r\n\t[{\"Date\":\"d\",\"SUBJECT\":\"s\",\"duration\":1,\"challenge_level\":5}]  \n\n", 1},
  };
  for (const Case& c : cases) {
    LogList logs;
    EXPECT_EQ(Described(CheckDiary(c.text, &logs)), std::vector<std::string>()) << c.text;
    EXPECT_EQ(logs ? logs->size() : SIZE_MAX, c.entries) << c.text;
  }
}

// A text the service cannot read gives one problem where reading stopped,
// with the entry it lies in, and no list.
TEST(CheckDiary, PlacesTheFirstReadingErrorAndItsEntry) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {Edited("\"math\",", "\"math\""),
       "line 5, column 3: invalid character '\"' after object key:value pair (in entry 1, which starts on line 2)"},
      {Edited("\"duration\": 30", "\"duration\": \"30\""),
       "line 14, column 15: cannot read string into int64 (in entry 2, which starts on line 10)"},
      {Edited("\"duration\": 30", "\"duration\": 30.5"),
       "line 14, column 15: cannot read number with a fraction or exponent into int64 "
       "(in entry 2, which starts on line 10)"},
      {Edited(" },\n {", " }\n {"), "line 10, column 2: invalid character '{' after array element (in entry 1, "
                                     "which starts on line 2)"},
      {Edited(" }\n]", " },\n]"), "line 17, column 1: invalid character ']' looking for beginning of value "
                                   "(in entry 2, which starts on line 10)"},
      // Columns count characters, not bytes.
      {Edited("\"eigenvalues\",", "\"Eigenwerte für\" ,,"),
       "line 5, column 30: invalid character ',' looking for beginning of object key string "
       "(in entry 1, which starts on line 2)"},
      {kDiary.substr(0, 100), "line 7, column 7: unexpected end of JSON input (in entry 1, which starts on line 2)"},
      {"", "line 1, column 1: unexpected end of JSON input"},
      {"\xEF\xBB\xBF[]\n", "line 1, column 1: invalid character '\\xef' looking for beginning of value"},
      {"{\"date\": \"d\"}\n", "line 1, column 1: cannot read object into array"},
  };
  for (const Case& c : cases) {
    // Starts with a present, empty list, so the check below proves that CheckDiary made it absent.
    LogList logs = std::vector<StudyLog>{};
    EXPECT_EQ(Described(CheckDiary(c.text, &logs)), std::vector<std::string>{c.problem}) << c.text;
    EXPECT_FALSE(logs.has_value()) << c.text;
  }
}

// Entries the service reads but would refuse as new ones, and text after the
// list, are problems too, each at its place; the list is still decoded.
TEST(CheckDiary, ReportsEveryEntryThatFailsAndTextAfterTheList) {
  const std::string text = Edited("\"challenge_level\": 2", "\"challenge_level\": 0") + "  null,\n" +
                           "[\n null,\n {\"date\": \"d\", \"subject\": \"\", \"duration\": 1}\n]\n";
  LogList logs;
  EXPECT_EQ(Described(CheckDiary(Edited("\"duration\": 50", "\"duration\": 0"), &logs)),
            (std::vector<std::string>{"line 2: entry 1: The Duration isn't right"}));
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->size(), 2u);

  EXPECT_EQ(Described(CheckDiary(text, &logs)),
            (std::vector<std::string>{
                "line 10: entry 2: The ChallengeLavel isn't right",
                "line 18, column 3: text after the end of the diary, which the service ignores and saving would drop",
            }));

  // A null element counts as an entry with default fields, so its empty Date fails first. The
  // second entry also lacks a level, but just its empty Subject, the earlier rule, is reported.
  EXPECT_EQ(Described(CheckDiary("[\n null,\n {\"date\": \"d\", \"subject\": \"\", \"duration\": 1}\n]\n", &logs)),
            (std::vector<std::string>{"line 2: entry 1: The Date is nil", "line 3: entry 2: The Subject is nil"}));
}

}  // namespace
