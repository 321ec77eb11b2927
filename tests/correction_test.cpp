// The correction of one entry: the hash of the diary its sender read, the apply
// step (replace, remove, insert; stale requests that change nothing), the
// data file rewritten under its lock with the corrections log, and the
// decoding of a request.

#include "correction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "correct_handler.hpp"
#include "test_util.hpp"

using app::DecodeCorrection;
using app::ForwardedOrigin;
using app::ParseOrigins;
using base::Status;
using diary::ApplyCorrection;
using diary::Correction;
using diary::CorrectionOp;
using diary::CorrectionResult;
using diary::CorrectionsLogPath;
using diary::CorrectDataFile;
using diary::EncodeLogsIndented;
using diary::LogList;
using diary::EntriesHash;
using diary::StudyLog;

namespace {

// Texts the writer escapes (< & >, U+2028, a quote), non-ASCII letters, and
// a challenge that is written; then one whose empty challenge is left out.
const StudyLog kEscaped{"2026-01-02", "math <&>", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8", 45, "q\"", 3};
const StudyLog kPlain{"d", "s", "", 1, "", 0};

StudyLog Entry(std::string subject, int64_t minutes = 30) {
  return StudyLog{"2026-02-01", std::move(subject), "theme", minutes, "", 2};
}

// The correction of the entry at `position` of the list `seen` that its
// sender read.
Correction Make(CorrectionOp op, size_t position, const LogList& seen, StudyLog entry = {}) {
  const size_t count = seen ? seen->size() : 0;
  return Correction{op, position, count, EntriesHash(seen, count), std::move(entry)};
}

std::string Indented(const LogList& logs) {
  std::string out;
  EncodeLogsIndented(logs, out);
  return out;
}

}  // namespace

// The hash is over the compact form GET /api/logs writes, each entry
// followed by a line feed; the page computes the same in JavaScript, so the
// digests here were worked out apart from this code (Python's hashlib over
// the bytes the README gives).
TEST(EntriesHash, IsTheSha256OfEachEntrysCompactFormAndALineFeed) {
  const LogList logs = std::vector<StudyLog>{kEscaped, kPlain};
  EXPECT_EQ(EntriesHash(logs, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(EntriesHash(logs, 1), "0fc93930d3ce183e12859799ca1fb89b441adf97abe1e5db314910bbf82ffd31");
  EXPECT_EQ(EntriesHash(logs, 2), "ff328808d403936c02bc6aa19845ca429809e18a89cb69e246a3a6132a9f1687");
  EXPECT_EQ(EntriesHash(LogList(), 0), EntriesHash(logs, 0));
}

TEST(ApplyCorrection, ReplacesRemovesAndInsertsTheEntryNamed) {
  const StudyLog a = Entry("a"), b = Entry("b"), c = Entry("c"), fixed = Entry("b", 45);
  const LogList seen = std::vector<StudyLog>{a, b, c};
  struct Case {
    const char* what;
    Correction correction;
    std::vector<StudyLog> after;
    std::optional<StudyLog> taken;
  } cases[] = {
      {"replace the middle", Make(CorrectionOp::kReplace, 1, seen, fixed), {a, fixed, c}, b},
      {"replace the first", Make(CorrectionOp::kReplace, 0, seen, fixed), {fixed, b, c}, a},
      {"remove the last", Make(CorrectionOp::kRemove, 2, seen), {a, b}, c},
      {"remove the first", Make(CorrectionOp::kRemove, 0, seen), {b, c}, a},
      {"insert at the front", Make(CorrectionOp::kInsert, 0, seen, fixed), {fixed, a, b, c}, std::nullopt},
      {"insert in the middle", Make(CorrectionOp::kInsert, 2, seen, fixed), {a, b, fixed, c}, std::nullopt},
      {"insert at the end", Make(CorrectionOp::kInsert, 3, seen, fixed), {a, b, c, fixed}, std::nullopt},
  };
  for (const Case& test : cases) {
    LogList logs = seen;
    std::optional<StudyLog> taken;
    ASSERT_TRUE(ApplyCorrection(test.correction, &logs, &taken)) << test.what;
    EXPECT_EQ(*logs, test.after) << test.what;
    EXPECT_EQ(taken, test.taken) << test.what;
  }

  // An insertion into a file holding null makes a list of it.
  LogList absent;
  std::optional<StudyLog> taken;
  ASSERT_TRUE(ApplyCorrection(Make(CorrectionOp::kInsert, 0, absent, fixed), &absent, &taken));
  EXPECT_EQ(absent, LogList(std::vector<StudyLog>{fixed}));
}

// Undo of a removal is the insertion of the entry taken, at its place, named
// by the entries before it: the diary is as it was.
TEST(ApplyCorrection, TheInsertionOfWhatWasRemovedUndoesTheRemoval) {
  const LogList before = std::vector<StudyLog>{Entry("a"), Entry("b"), Entry("c")};
  LogList logs = before;
  std::optional<StudyLog> taken;
  ASSERT_TRUE(ApplyCorrection(Make(CorrectionOp::kRemove, 1, logs), &logs, &taken));
  ASSERT_TRUE(taken);
  const LogList after_removal = logs;
  ASSERT_TRUE(ApplyCorrection(Make(CorrectionOp::kInsert, 1, after_removal, *taken), &logs, &taken));
  EXPECT_EQ(logs, before);
}

// A request made from a diary that has changed since, up to its entry,
// changes nothing, also when an identical twin now stands at its place.
TEST(ApplyCorrection, AStaleRequestChangesNothing) {
  const StudyLog a = Entry("a"), b = Entry("b"), twin = Entry("twin"), fixed = Entry("fixed");
  struct Case {
    const char* what;
    std::vector<StudyLog> seen;  // what the sender read
    size_t position;
    CorrectionOp op;
    std::vector<StudyLog> now;  // the diary when the request arrives
  } cases[] = {
      {"the entry changed", {a, b}, 1, CorrectionOp::kReplace, {a, Entry("b", 31)}},
      {"the entry removed, nothing after it", {a, b}, 1, CorrectionOp::kRemove, {a}},
      {"the entry removed, the next moved up", {a, b, twin}, 1, CorrectionOp::kReplace, {a, twin}},
      // A duplicated import: the first twin removed elsewhere; the second,
      // equal to the one named, now stands at its place.
      {"a twin moved into its place", {a, twin, twin}, 2, CorrectionOp::kRemove, {twin, twin}},
      {"a twin moved into its place, a replacement", {a, twin, twin}, 1, CorrectionOp::kReplace, {twin, twin}},
      {"an entry before it changed", {a, b}, 1, CorrectionOp::kRemove, {Entry("a", 1), b}},
      {"an entry inserted before it", {a, b}, 1, CorrectionOp::kRemove, {a, twin, b}},
      {"an insertion after an entry that went", {a, b}, 2, CorrectionOp::kInsert, {a}},
      {"an insertion after an entry that changed", {a, b}, 1, CorrectionOp::kInsert, {Entry("a", 2), b}},
      // Twins, the first removed elsewhere: the second, now at its place
      // behind the same entries, is not the one named.
      {"twins, the first removed", {a, twin, twin, b}, 1, CorrectionOp::kReplace, {a, twin, b}},
      {"twins, the first removed, a removal", {a, twin, twin}, 1, CorrectionOp::kRemove, {a, twin}},
      {"an entry after it changed", {a, b}, 0, CorrectionOp::kRemove, {a, Entry("b", 3)}},
      {"an entry of a diary that is now empty", {a}, 0, CorrectionOp::kRemove, {}},
  };
  for (const Case& test : cases) {
    const Correction c = Make(test.op, test.position, test.seen, fixed);
    LogList logs = test.now;
    std::optional<StudyLog> taken;
    EXPECT_FALSE(ApplyCorrection(c, &logs, &taken)) << test.what;
    EXPECT_EQ(*logs, test.now) << test.what;
    EXPECT_FALSE(taken) << test.what;
  }
  // A diary that holds null has no entry to name.
  LogList absent;
  std::optional<StudyLog> taken;
  EXPECT_FALSE(ApplyCorrection(Make(CorrectionOp::kRemove, 0, LogList(std::vector<StudyLog>{a})), &absent, &taken));
  EXPECT_FALSE(absent);
}

// Entries appended after the sender read the diary never stand in the way.
TEST(ApplyCorrection, EntriesAppendedSinceDoNotConflict) {
  const StudyLog a = Entry("a"), b = Entry("b"), added = Entry("added"), fixed = Entry("fixed");
  const LogList seen = std::vector<StudyLog>{a, b};
  for (CorrectionOp op : {CorrectionOp::kReplace, CorrectionOp::kRemove, CorrectionOp::kInsert}) {
    LogList logs = std::vector<StudyLog>{a, b, added, added};
    std::optional<StudyLog> taken;
    EXPECT_TRUE(ApplyCorrection(Make(op, 1, seen, fixed), &logs, &taken)) << diary::CorrectionOpName(op);
    EXPECT_EQ(logs->back(), added);
  }
}

TEST(CorrectionsLogPath, SitsBesideTheDiary) {
  EXPECT_EQ(CorrectionsLogPath("studylog.json"), "studylog.corrections.jsonl");
  EXPECT_EQ(CorrectionsLogPath("/var/lib/studylog/studylog.json"), "/var/lib/studylog/studylog.corrections.jsonl");
  EXPECT_EQ(CorrectionsLogPath("dir.json/diary"), "dir.json/diary.corrections.jsonl");
  EXPECT_EQ(CorrectionsLogPath("dir/.json"), "dir/.json.corrections.jsonl");
}

class CorrectDataFileTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(path_, Indented(diary_)); }

  Status Correct(const Correction& c, CorrectionResult* result) {
    return CorrectDataFile(path_, c, "2027-01-04T16:45:40.123Z", result);
  }

  std::string LogLines() {
    return std::filesystem::exists(log_) ? ReadFile(log_) : std::string("(none)");
  }

  TempDir dir_;
  const std::string path_ = dir_ / "studylog.json";
  const std::string log_ = dir_ / "studylog.corrections.jsonl";
  // An old entry that breaks a rule (level 0), which the service keeps.
  const StudyLog old_ = StudyLog{"2020-01-01", "old", "", 10, "", 0};
  const StudyLog wrong_ = StudyLog{"2026-12-14", "math", "eigen", 450, "proofs", 4};
  const LogList diary_ = std::vector<StudyLog>{old_, wrong_};
};

TEST_F(CorrectDataFileTest, WritesTheDiaryInItsFormAfterLoggingWhatItTakes) {
  const StudyLog right{"2026-12-14", "math", "eigen", 45, "proofs", 4};
  chmod(path_.c_str(), 0640);
  CorrectionResult result;
  ASSERT_TRUE(Correct(Make(CorrectionOp::kReplace, 1, diary_, right), &result).ok());
  EXPECT_TRUE(result.applied);
  const LogList replaced = std::vector<StudyLog>{old_, right};
  EXPECT_EQ(ReadFile(path_), Indented(replaced));
  std::string listing;
  diary::EncodeLogsCompact(replaced, listing);
  EXPECT_EQ(result.listing, listing);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  // A removal beside the old entry that breaks a rule, then an insertion.
  ASSERT_TRUE(Correct(Make(CorrectionOp::kRemove, 1, replaced), &result).ok());
  EXPECT_TRUE(result.applied);
  ASSERT_TRUE(Correct(Make(CorrectionOp::kRemove, 0, std::vector<StudyLog>{old_}), &result).ok());
  ASSERT_TRUE(Correct(Make(CorrectionOp::kInsert, 0, std::vector<StudyLog>{}, right), &result).ok());
  EXPECT_EQ(ReadFile(path_), Indented(std::vector<StudyLog>{right}));

  EXPECT_EQ(LogLines(),
            R"({"time":"2027-01-04T16:45:40.123Z","op":"replace","position":1,)"
            R"("removed":{"date":"2026-12-14","subject":"math","theme":"eigen","duration":450,"challenge":"proofs","challenge_level":4},)"
            R"("added":{"date":"2026-12-14","subject":"math","theme":"eigen","duration":45,"challenge":"proofs","challenge_level":4}})"
            "\n"
            R"({"time":"2027-01-04T16:45:40.123Z","op":"remove","position":1,)"
            R"("removed":{"date":"2026-12-14","subject":"math","theme":"eigen","duration":45,"challenge":"proofs","challenge_level":4}})"
            "\n"
            R"({"time":"2027-01-04T16:45:40.123Z","op":"remove","position":0,)"
            R"("removed":{"date":"2020-01-01","subject":"old","theme":"","duration":10,"challenge_level":0}})"
            "\n"
            R"({"time":"2027-01-04T16:45:40.123Z","op":"insert","position":0,)"
            R"("added":{"date":"2026-12-14","subject":"math","theme":"eigen","duration":45,"challenge":"proofs","challenge_level":4}})"
            "\n");
  struct stat log_st;
  ASSERT_EQ(stat(log_.c_str(), &log_st), 0);
  EXPECT_EQ(log_st.st_mode & 0777, 0600u);
}

TEST_F(CorrectDataFileTest, AStaleRequestWritesNothingAndGivesTheDiaryAsItIs) {
  // Written by hand, not in the service's form: the bytes must stay.
  const std::string by_hand = R"([{"date":"2020-01-01","subject":"old","theme":"","duration":10,"challenge_level":0}])";
  WriteFile(path_, by_hand);
  CorrectionResult result;
  ASSERT_TRUE(Correct(Make(CorrectionOp::kRemove, 1, diary_), &result).ok());
  EXPECT_FALSE(result.applied);
  EXPECT_EQ(result.listing, by_hand + "\n");
  EXPECT_EQ(ReadFile(path_), by_hand);
  EXPECT_EQ(LogLines(), "(none)");
}

TEST_F(CorrectDataFileTest, ADiaryThatDoesNotReadIsNamedAndLeftAlone) {
  const Correction c = Make(CorrectionOp::kRemove, 0, diary_);
  for (const std::string bytes : {"not json", "{\"an\":\"object\"}", "[1, 2]"}) {
    WriteFile(path_, bytes);
    CorrectionResult result;
    Status s = Correct(c, &result);
    EXPECT_TRUE(s.IsCorruption()) << bytes << ": " << s.message();
    EXPECT_TRUE(result.read_failed) << bytes;
    EXPECT_EQ(ReadFile(path_), bytes);
  }
  std::filesystem::remove(path_);
  CorrectionResult result;
  EXPECT_TRUE(Correct(c, &result).IsNotFound());
  EXPECT_TRUE(result.read_failed);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(LogLines(), "(none)");
}

// A corrections log that cannot be written stops the correction before the
// diary is touched: nothing is taken away that is not kept.
TEST_F(CorrectDataFileTest, ACorrectionsLogThatCannotBeWrittenLeavesTheDiary) {
  std::filesystem::create_directory(log_);
  CorrectionResult result;
  Status s = Correct(Make(CorrectionOp::kRemove, 0, diary_), &result);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(result.read_failed);
  EXPECT_FALSE(result.applied);
  EXPECT_EQ(ReadFile(path_), Indented(diary_));
}

TEST(DecodeCorrection, TakesItsMembers) {
  Correction c;
  const std::string hash(64, 'A');
  ASSERT_TRUE(DecodeCorrection(R"( {"op":"replace","position":3,"seen_count":4,"seen_hash":")" + hash +
                                   R"(","entry":{"date":"d","Subject":"s","duration":5,"challenge_level":2},"x":[1]} )",
                               &c).ok());
  EXPECT_EQ(c.op, CorrectionOp::kReplace);
  EXPECT_EQ(c.position, 3u);
  EXPECT_EQ(c.seen_count, 4u);
  EXPECT_EQ(c.seen_hash, std::string(64, 'a'));
  EXPECT_EQ(c.entry, (StudyLog{"d", "s", "", 5, "", 2}));

  ASSERT_TRUE(
      DecodeCorrection(R"({"op":"remove","position":0,"entry":null,"seen_count":1,"seen_hash":")" + hash + "\"}", &c)
          .ok());
  EXPECT_EQ(c.op, CorrectionOp::kRemove);
  EXPECT_EQ(c.position, 0u);
  // An insertion may go after every entry seen, into an empty diary too.
  ASSERT_TRUE(DecodeCorrection(R"({"op":"insert","position":0,"seen_count":0,"seen_hash":")" + hash + "\"," +
                                   R"("entry":{"date":"d"}})", &c).ok());
  EXPECT_EQ(c.op, CorrectionOp::kInsert);
}

TEST(DecodeCorrection, NamesWhatIsWrong) {
  const std::string h = std::string(64, 'e');
  const std::string entry = R"("entry":{"date":"d","subject":"s","duration":5,"challenge_level":2})";
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "The correction can't be decoded"},
      {"{\"op\":\"remove\"", "The correction can't be decoded"},
      {R"({"op":"remove","position":0,"seen_count":1,"seen_hash":")" + h + R"("} {})", "The correction can't be decoded"},
      {"[]", "The correction can't be decoded"},
      {R"({"position":0,"seen_count":1,"seen_hash":")" + h + "\"}", "The op isn't right"},
      {R"({"op":"delete","position":0,"seen_count":1,"seen_hash":")" + h + "\"}", "The op isn't right"},
      {R"({"op":"Remove","position":0,"seen_count":1,"seen_hash":")" + h + "\"}", "The op isn't right"},
      {R"({"op":1,"position":0,"seen_count":1,"seen_hash":")" + h + "\"}", "The op isn't right"},
      {R"({"op":"remove","seen_count":1,"seen_hash":")" + h + "\"}", "The position isn't right"},
      {R"({"op":"remove","position":-1,"seen_count":1,"seen_hash":")" + h + "\"}", "The position isn't right"},
      {R"({"op":"remove","position":1.5,"seen_count":1,"seen_hash":")" + h + "\"}", "The position isn't right"},
      {R"({"op":"remove","position":"1","seen_count":1,"seen_hash":")" + h + "\"}", "The position isn't right"},
      {R"({"op":"remove","position":99999999999999999999,"seen_count":1,"seen_hash":")" + h + "\"}", "The position isn't right"},
      {R"({"op":"remove","position":0,"seen_count":1})", "The seen_hash isn't right"},
      {R"({"op":"remove","position":0,"seen_count":1,"seen_hash":")" + h.substr(1) + "\"}", "The seen_hash isn't right"},
      {R"({"op":"remove","position":0,"seen_count":1,"seen_hash":")" + h.substr(1) + "g\"}", "The seen_hash isn't right"},
      {R"({"op":"remove","position":0,"seen_hash":")" + h + "\"}", "The seen_count isn't right"},
      {R"({"op":"remove","position":0,"seen_count":-1,"seen_hash":")" + h + "\"}", "The seen_count isn't right"},
      // A position beyond the entries seen names no entry.
      {R"({"op":"remove","position":1,"seen_count":1,"seen_hash":")" + h + "\"}", "The position isn't right"},
      {R"({"op":"insert","position":2,"seen_count":1,"seen_hash":")" + h + "\"," + entry + "}",
       "The position isn't right"},
      {R"({"op":"remove","position":0,"seen_count":1,"seen_hash":")" + h + "\"," + entry + "}", "A removal takes no entry"},
      {R"({"op":"replace","position":0,"seen_count":1,"seen_hash":")" + h + "\"}", "The entry is missing"},
      {R"({"op":"insert","position":0,"entry":null,"seen_count":1,"seen_hash":")" + h + "\"}", "The entry is missing"},
      {R"({"op":"insert","position":0,"entry":[],"seen_count":1,"seen_hash":")" + h + "\"}", "The entry can't be decoded"},
      {R"({"op":"insert","position":0,"entry":{"duration":"5"},"seen_count":1,"seen_hash":")" + h + "\"}",
       "The entry can't be decoded"},
  };
  for (const auto& test : cases) {
    Correction c;
    Status s = DecodeCorrection(test.body, &c);
    EXPECT_TRUE(s.IsInvalidArgument()) << test.body;
    EXPECT_EQ(s.message(), test.message) << test.body;
  }
}

TEST(ParseOrigins, TakesPlainOriginsOnly) {
  std::vector<std::string> origins{"http://127.0.0.1:8081"};
  ASSERT_TRUE(ParseOrigins(" https://Diary.Home.arpa , http://[::1]:9000,,http://localhost:9000 ", &origins).ok());
  EXPECT_EQ(origins, (std::vector<std::string>{"http://127.0.0.1:8081", "https://diary.home.arpa",
                                               "http://[::1]:9000", "http://localhost:9000"}));
  for (const char* bad : {"127.0.0.1:8081", "http://127.0.0.1:8081/", "http://h/dashboard", "ftp://h",
                          "http://", "http://h:", "http://h:80x", "*", "null", "http://a b"}) {
    std::vector<std::string> kept{"x"};
    Status s = ParseOrigins(std::string("http://ok,") + bad, &kept);
    EXPECT_TRUE(s.IsInvalidArgument()) << bad;
    EXPECT_EQ(kept, std::vector<std::string>{"x"}) << bad;
  }
}

// What a front says of the page's origin, and what is no origin at all.
TEST(ForwardedOrigin, IsTheFirstElementsProtoAndHost) {
  const struct {
    const char* forwarded;
    const char* origin;
  } cases[] = {
      {"proto=https;host=\"diary.home.arpa:8443\"", "https://diary.home.arpa:8443"},
      {"host=Diary.Home.arpa; Proto=HTTPS", "https://diary.home.arpa"},
      {"proto=https;host=diary.home.arpa:443", "https://diary.home.arpa"},
      {"proto=http;host=\"[::1]:80\"", "http://[::1]"},
      {"proto=http;host=h:8080", "http://h:8080"},
      {"for=192.0.2.1;proto=https;host=a, proto=https;host=b", "https://a"},
      {"proto=https", ""},
      {"host=a", ""},
      {"proto=ftp;host=a", ""},
      {"proto=https;host=\"a/b\"", ""},
      {"proto=https;host=\"a\\\"b\"", ""},
      {"proto=https;host=a:x", ""},
      {"", ""},
  };
  for (const auto& test : cases) EXPECT_EQ(ForwardedOrigin(test.forwarded), test.origin) << test.forwarded;
}
