#include "storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace {

StudyLog Log(std::string date, std::string subject, int64_t duration = 30, int64_t level = 3,
             std::string challenge = "") {
  return StudyLog{std::move(date), std::move(subject), "theme", duration, std::move(challenge), level};
}

// Data files with texts of every kind, null members and entries, members
// in other letter cases, repeated members and text after the list.
const char* const kVariedContents[] = {
    "null",
    "[]",
    "[null]",
    R"([{"date":"a","subject":"math","theme":"t1","duration":5,"challenge":"hard","challenge_level":4},)"
    R"({"date":null,"subject":"art","duration":7},)"
    R"(null,)"
    "{\"Subject\":\"math\",\"CHALLENGE\":\"\",\"theme\":\"<b>&\xE2\x80\xA8\"},"
    R"({"subject":"","duration":9223372036854775807},{"subject":"math","duration":3}])",
    "[{\"subject\":\"\xE6\x95\xB0\xE5\xAD\xA6\",\"theme\":\"bad \xFF byte\"}] trailing",
    // Texts that must be escaped on the way out although the file has them
    // raw, next to ones that need nothing; a later member or a null must
    // not lose what an earlier one needs.
    "[{\"date\":\"a<b\",\"subject\":\"x>y&z\",\"theme\":\"line\xE2\x80\xA8" "end\xE2\x80\xA9\","
    "\"challenge\":\"\xC0\xAF\"},"
    "{\"theme\":\"<x>\",\"theme\":null,\"challenge\":\"plain\",\"Challenge\":\"\\u003c\"},"
    "{\"theme\":\"\\u00e9\\/\\\"q\\\"\",\"subject\":\"<\",\"SUBJECT\":\"plain\"},"
    "{\"theme\":\"\\ud800 lone\",\"date\":\"\\t\"}]",
    // Escapes the writer uses itself, next to others for the same texts.
    R"([{"date":"\u003c\u003e\u0026\u2028\u2029","subject":"\u003C",)"
    R"("theme":"\b\f\n\r\t\"\\\/ \u0008\u0009\u000a\u000c\u000d \u0001\u001F\u001f\u007f \u0041 \ud83d\ude00 \ufffd",)"
    R"("challenge":"x\u2028"},{"theme":"\u001f","subject":"\/","challenge":"\u00e9"},)"
    R"({"date":"\u0008\u0009\u000a\u000c\u000d","theme":"\u0022\u005c"}])",
};

// ---- Reading ----

TEST(ReadLogs, AcceptedContents) {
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
  TempDir dir;
  const std::string file = dir / "studylog.json";
  for (const Case& c : cases) {
    WriteFile(file, c.content);
    LogList logs = std::vector<StudyLog>{Log("stale", "stale")};
    Status s = ReadLogs(file, &logs);
    ASSERT_TRUE(s.ok()) << c.content << ": " << s.message();
    EXPECT_EQ(logs, c.want) << c.content;
  }
}

TEST(ReadLogs, RejectedContentsFailWithTheFileName) {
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
  TempDir dir;
  const std::string file = dir / "studylog.json";
  for (const char* content : cases) {
    WriteFile(file, content);
    LogList logs = std::vector<StudyLog>{};
    Status s = ReadLogs(file, &logs);
    EXPECT_FALSE(s.ok()) << content;
    EXPECT_EQ(s.message().rfind("failed decode the " + file + ":", 0), 0u) << s.message();
    EXPECT_NE(s.cause(), nullptr);
    EXPECT_FALSE(logs.has_value()) << "a failed read must not hand out a partial list: " << content;
  }
}

TEST(ReadLogs, MillionLevelNestingFailsCleanly) {
  TempDir dir;
  WriteFile(dir / "studylog.json", std::string(1000000, '['));
  LogList logs;
  EXPECT_FALSE(ReadLogs(dir / "studylog.json", &logs).ok());
}

TEST(ReadLogs, MissingFileAndDirectory) {
  TempDir dir;
  LogList logs;
  Status missing = ReadLogs(dir / "studylog.json", &logs);
  EXPECT_EQ(missing.message().rfind("failed to open " + (dir / "studylog.json") + ":", 0), 0u);
  ASSERT_NE(missing.cause(), nullptr);
  EXPECT_NE(missing.cause()->message().find("No such file"), std::string::npos);

  std::filesystem::create_directory(dir / "studylog.json");
  Status is_dir = ReadLogs(dir / "studylog.json", &logs);
  EXPECT_FALSE(is_dir.ok());
}

// ---- Writing ----

TEST(WriteLogs, IndentedLayoutWithEscapes) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogList logs = std::vector<StudyLog>{
      StudyLog{"2024-01-02", "math", "<b>&\"\\", 30, "", 1},
      StudyLog{"", "art \u2028", "caf\u00e9/\x7f", -1, "hard\n", 5},
  };
  ASSERT_TRUE(WriteLogs(file, logs).ok());
  EXPECT_EQ(ReadFile(file),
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
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  LogList back;
  ASSERT_TRUE(ReadLogs(file, &back).ok());
  EXPECT_EQ(back, logs);

  ASSERT_TRUE(WriteLogs(file, std::vector<StudyLog>{}).ok());
  EXPECT_EQ(ReadFile(file), "[]\n");
  ASSERT_TRUE(WriteLogs(file, std::nullopt).ok());
  EXPECT_EQ(ReadFile(file), "null\n");
}

TEST(WriteLogs, NewFileTakesCreationModeAndReplacesASymlink) {
  TempDir dir;
  const std::string target = dir / "target.json";
  const std::string file = dir / "studylog.json";
  WriteFile(target, "[]");
  chmod(target.c_str(), 0600);
  std::filesystem::create_symlink(target, file);

  mode_t old_mask = umask(022);
  Status s = WriteLogs(file, std::vector<StudyLog>{Log("d", "s")});
  umask(old_mask);
  ASSERT_TRUE(s.ok()) << s.message();

  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_EQ(ReadFile(target), "[]");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteLogs, FailuresLeaveTheDataFileAlone) {
  TempDir dir;
  // The temporary file cannot be created inside a missing folder.
  Status create = WriteLogs(dir / "missing/studylog.json", std::vector<StudyLog>{});
  EXPECT_EQ(create.message().rfind("failed create the " + (dir / "missing/studylog.json") + ":", 0), 0u)
      << create.message();

  // Renaming over a non-empty directory fails; the temporary file goes.
  const std::string file = dir / "studylog.json";
  std::filesystem::create_directories(file + "/inside");
  Status rename = WriteLogs(file, std::vector<StudyLog>{Log("d", "s")});
  EXPECT_EQ(rename.message().rfind("failed rename the " + file + ".tmp to " + file + ": ", 0), 0u)
      << rename.message();
  EXPECT_TRUE(std::filesystem::is_directory(file + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// ---- Appending ----

TEST(AppendLog, GrowsTheListAndNormalisesTheFile) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, R"([null,{"Date":"a","subject":"b","challenge":"","unknown":1}] trailing)");
  ASSERT_TRUE(AppendLog(file, Log("c", "d", 10, 2, "x")).ok());
  LogList logs;
  ASSERT_TRUE(ReadLogs(file, &logs).ok());
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0], StudyLog{});
  EXPECT_EQ((*logs)[1], (StudyLog{"a", "b", "", 0, "", 0}));
  EXPECT_EQ((*logs)[2], Log("c", "d", 10, 2, "x"));
  const std::string content = ReadFile(file);
  EXPECT_EQ(content.find("unknown"), std::string::npos);
  EXPECT_EQ(content.find("trailing"), std::string::npos);
  EXPECT_EQ(content.find("\"Date\""), std::string::npos);

  WriteFile(file, "null");
  ASSERT_TRUE(AppendLog(file, Log("e", "f")).ok());
  ASSERT_TRUE(ReadLogs(file, &logs).ok());
  EXPECT_EQ(logs, LogList(std::vector<StudyLog>{Log("e", "f")}));
}

// Appending rewrites the file in one pass; the result must be what writing
// the decoded list with the new entry would give, byte for byte.
TEST(AppendLog, RewritesExactlyAsTheDecodedListWouldBeWritten) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  const std::string expected_file = dir / "expected.json";
  const StudyLog added{"2024-05-01", "<new>", "t\u2028", 5, "c&", 2};
  for (const char* content : kVariedContents) {
    WriteFile(file, content);
    LogList logs;
    ASSERT_TRUE(ReadLogs(file, &logs).ok()) << content;
    if (!logs) logs.emplace();
    logs->push_back(added);
    ASSERT_TRUE(WriteLogs(expected_file, logs).ok());
    ASSERT_TRUE(AppendLog(file, added).ok()) << content;
    EXPECT_EQ(ReadFile(file), ReadFile(expected_file)) << content;
  }
}

TEST(AppendLog, BrokenOrMissingFileIsLeftExactlyAsItWas) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  EXPECT_EQ(AppendLog(file, Log("d", "s")).message().rfind("failed to open", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));

  for (const char* broken : {"", "\xEF\xBB\xBF[]", "[{\"date\":1}]", "[{", "{\"a\":1}"}) {
    WriteFile(file, broken);
    Status s = AppendLog(file, Log("d", "s"));
    EXPECT_EQ(s.message().rfind("failed decode the", 0), 0u) << s.message();
    EXPECT_EQ(ReadFile(file), broken);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  }
}

TEST(AppendLog, ConcurrentAppendsAllLandOnce) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(AppendLog(file, Log(std::to_string(t), std::to_string(i))).ok());
        LogList seen;
        EXPECT_TRUE(ReadLogsSafe(file, &seen).ok());  // readers never see a torn file
      }
    });
  }
  for (auto& th : threads) th.join();
  LogList logs;
  ASSERT_TRUE(ReadLogs(file, &logs).ok());
  ASSERT_EQ(logs->size(), size_t{kThreads * kEach});
  // Each thread's entries appear exactly once and in its own order.
  std::vector<int> next(kThreads, 0);
  for (const StudyLog& log : *logs) {
    int t = std::stoi(log.Date);
    EXPECT_EQ(std::stoi(log.Subject), next[t]++);
  }
}

TEST(AppendLog, ConcurrentAppendsToABrokenFileAllFail) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[{\"date\":");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) failures += !AppendLog(file, Log("d", "s")).ok();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 80);
  EXPECT_EQ(ReadFile(file), "[{\"date\":");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// ---- The lock ----

TEST(AppendLog, InProgressWhileWaitingForTheLockAndAfter) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  EXPECT_FALSE(AppendInProgress());
  mu().lock_shared();  // a reader holds the file: the append must wait
  std::thread append([&] { EXPECT_TRUE(AppendLog(file, Log("1", "math")).ok()); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!AppendInProgress() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(AppendInProgress());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(AppendInProgress()) << "still waiting for the reader";
  mu().unlock_shared();
  append.join();
  EXPECT_FALSE(AppendInProgress());
}

TEST(WriterPreferringLock, WaitingWriterHoldsOffNewReaders) {
  WriterPreferringLock lock;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{-1}, late_reader_at{-1};

  lock.lock_shared();  // an early reader holds the lock
  std::thread writer([&] {
    lock.lock();
    writer_at = order++;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is now waiting
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_at = order++;
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A reader-preferring lock would have let the late reader in by now.
  EXPECT_EQ(late_reader_at.load(), -1);
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_at.load(), 0);
  EXPECT_EQ(late_reader_at.load(), 1);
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
  TempDir dir;
  const std::string file = dir / "studylog.json";
  for (const Case& c : cases) {
    std::vector<StudyLog> logs;
    for (int64_t d : c.durations) logs.push_back(Log("", "", d));
    EXPECT_EQ(TotalDuration(logs), c.want);
    // The one-pass summary of the same entries agrees.
    ASSERT_TRUE(WriteLogs(file, logs).ok());
    std::string skill;
    ASSERT_TRUE(ReadSkillSummary(file, skill).ok());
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
  TempDir dir;
  const std::string file = dir / "studylog.json";
  for (const char* content : kVariedContents) {
    WriteFile(file, content);
    LogList logs;
    ASSERT_TRUE(ReadLogs(file, &logs).ok()) << content;
    for (const char* subject : subjects) {
      std::string want = "prefix", got = "prefix";
      EncodeLogsCompact(FilterLogsBySubject(logs, subject), want);
      ASSERT_TRUE(ReadLogsListing(file, subject, got).ok()) << content;
      EXPECT_EQ(got, want) << content << " subject " << subject;
    }
    std::string want = "prefix", got = "prefix";
    EncodeSkill(BuildSkill(logs), want);
    ASSERT_TRUE(ReadSkillSummary(file, got).ok()) << content;
    EXPECT_EQ(got, want) << content;
  }
}

TEST(OnePassReads, FailuresLeaveTheOutputAlone) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  std::string out = "kept";
  Status missing = ReadLogsListing(file, "", out);
  EXPECT_EQ(missing.message().rfind("failed to open " + file + ":", 0), 0u) << missing.message();
  EXPECT_FALSE(ReadSkillSummary(file, out).ok());
  // Broken after entries that were already encoded.
  WriteFile(file, R"([{"subject":"math"},{"subject":"art"},{"duration":"x"}])");
  Status broken = ReadLogsListing(file, "", out);
  EXPECT_EQ(broken.message().rfind("failed decode the " + file + ":", 0), 0u) << broken.message();
  EXPECT_NE(broken.cause(), nullptr);
  EXPECT_FALSE(ReadSkillSummary(file, out).ok());
  EXPECT_EQ(out, "kept");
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
