// Checks the reader against the public JSONTestSuite corpus, read in place
// from the shared folder beside the repository: y_ files must be accepted,
// n_ files rejected, and each i_ file (where parsers may differ) gets the
// verdict that our reading rules imply, listed below with the reason.

#include "json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The build must define JSONTESTSUITE_DIR as a path string, or this does not compile. The folder
// itself may be missing at run time; each test checks for its own subfolder before listing it.
const fs::path kSuiteDir = JSONTESTSUITE_DIR;

// Binary mode keeps the bytes exactly as stored, which matters for files holding invalid UTF-8,
// NUL bytes or a byte-order mark. A file that cannot be opened yields an empty string, not an
// error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The files of `dir` whose names start with `prefix`, sorted.
std::vector<fs::path> FilesWithPrefix(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> files;
  // The iterator throws if `dir` does not exist, so callers run SKIP_WITHOUT_SUITE first.
  // Subfolders are not entered.
  for (const auto& entry : fs::directory_iterator(dir)) {
    // An empty prefix matches every name, which the transform test uses to take the whole folder.
    if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes failures appear in the same order on each run
  // and platform.
  std::sort(files.begin(), files.end());
  return files;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would carry on. The test using it must return void.
#define SKIP_WITHOUT_SUITE(subdir)                                                           \
  if (!fs::is_directory(kSuiteDir / (subdir))) {                                             \
    GTEST_SKIP() << "JSONTestSuite corpus not found at " << (kSuiteDir / (subdir)).string() \
                 << "; these checks need the shared folder beside the repository";          \
  }

TEST(JsonTestSuite, AcceptsEveryYFileAndRejectsEveryNFile) {
  SKIP_WITHOUT_SUITE("test_parsing");
  const auto accepted = FilesWithPrefix(kSuiteDir / "test_parsing", "y_");
  const auto rejected = FilesWithPrefix(kSuiteDir / "test_parsing", "n_");
  ASSERT_GT(accepted.size(), 90u);
  ASSERT_GT(rejected.size(), 150u);
  for (const fs::path& file : accepted) {
    EXPECT_TRUE(base::IsValidJsonDocument(ReadFile(file))) << file.filename();
  }
  for (const fs::path& file : rejected) {
    EXPECT_FALSE(base::IsValidJsonDocument(ReadFile(file))) << file.filename();
  }
}

// One row of the table below. `reason` does not affect the check; it is printed when a check
// fails. Rows that leave out the third value get a null `decoded` from the default initialiser.
struct Verdict {
  bool accepted;
  const char* reason;
  // For a one-string array that is accepted: the decoded string; null when
  // not checked.
  const char* decoded = nullptr;
};

// What our reading rules make of each implementation-defined case.
const std::map<std::string, Verdict>& ImplementationDefinedVerdicts() {
  // Built on the first call and deliberately never deleted, so the returned reference stays valid
  // until the program exits. In the rows, "\xef\xbf\xbd" is U+FFFD in UTF-8. Where a hex digit
  // follows, the literal is split, as in "\xef\xbf\xbd" "abc": a hex escape takes in as many hex
  // digits as it finds, so joined up it would swallow the letters.
  static const auto* verdicts = new std::map<std::string, Verdict>{
      {"i_number_double_huge_neg_exp.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_huge_exp.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_neg_int_huge_exp.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_pos_double_huge_exp.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_real_neg_overflow.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_real_pos_overflow.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_real_underflow.json", {true, "valid number syntax; conversion is the caller's"}},
      {"i_number_too_big_neg_int.json", {true, "valid syntax; only ReadInt64 checks the range"}},
      {"i_number_too_big_pos_int.json", {true, "valid syntax; only ReadInt64 checks the range"}},
      {"i_number_very_big_negative_int.json", {true, "valid syntax; only ReadInt64 checks the range"}},
      {"i_object_key_lone_2nd_surrogate.json", {true, "lone low surrogate escape becomes U+FFFD"}},
      {"i_string_1st_surrogate_but_2nd_missing.json",
       {true, "lone high surrogate escape becomes U+FFFD", "\xef\xbf\xbd"}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       {true, "unpaired high surrogate becomes U+FFFD, next escape decoded alone", "\xef\xbf\xbd\xe1\x88\xb4"}},
      {"i_string_UTF-16LE_with_BOM.json", {false, "byte 0xFF cannot start a value"}},
      {"i_string_UTF-8_invalid_sequence.json",
       {true, "invalid UTF-8 repaired to U+FFFD", "\xe6\x97\xa5\xd1\x88\xef\xbf\xbd"}},
      {"i_string_UTF8_surrogate_U+D800.json",
       {true, "UTF-8-encoded surrogate: one U+FFFD per byte", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       {true, "lone high surrogate becomes U+FFFD, \\n kept", "\xef\xbf\xbd\n"}},
      {"i_string_incomplete_surrogate_pair.json",
       {true, "lone low surrogate becomes U+FFFD", "\xef\xbf\xbd" "a"}},
      {"i_string_incomplete_surrogates_escape_valid.json",
       {true, "two lone high surrogates, each U+FFFD", "\xef\xbf\xbd\xef\xbf\xbd\n"}},
      {"i_string_invalid_lonely_surrogate.json", {true, "lone high surrogate becomes U+FFFD", "\xef\xbf\xbd"}},
      {"i_string_invalid_surrogate.json", {true, "lone high surrogate becomes U+FFFD", "\xef\xbf\xbd" "abc"}},
      {"i_string_invalid_utf-8.json", {true, "invalid UTF-8 repaired to U+FFFD", "\xef\xbf\xbd"}},
      {"i_string_inverted_surrogates_U+1D11E.json",
       {true, "low then high surrogate: two U+FFFD", "\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_iso_latin_1.json", {true, "Latin-1 byte repaired to U+FFFD", "\xef\xbf\xbd"}},
      {"i_string_lone_second_surrogate.json", {true, "lone low surrogate becomes U+FFFD", "\xef\xbf\xbd"}},
      {"i_string_lone_utf8_continuation_byte.json", {true, "continuation byte repaired to U+FFFD", "\xef\xbf\xbd"}},
      {"i_string_not_in_unicode_range.json",
       {true, "above U+10FFFF: one U+FFFD per byte", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_overlong_sequence_2_bytes.json",
       {true, "overlong form: one U+FFFD per byte", "\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_overlong_sequence_6_bytes.json",
       {true, "6-byte form: one U+FFFD per byte",
        "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_overlong_sequence_6_bytes_null.json",
       {true, "6-byte form: one U+FFFD per byte",
        "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_truncated-utf-8.json",
       {true, "truncated sequence: one U+FFFD per byte", "\xef\xbf\xbd\xef\xbf\xbd"}},
      {"i_string_utf16BE_no_BOM.json", {false, "NUL byte cannot start a value"}},
      {"i_string_utf16LE_no_BOM.json", {false, "NUL byte after '[' is not white space"}},
      {"i_structure_500_nested_arrays.json", {true, "500 levels are under the depth limit"}},
      {"i_structure_UTF-8_BOM_empty_object.json", {false, "a byte-order mark is not accepted"}},
  };
  return *verdicts;
}

// The string inside a one-element array, decoded.
std::string DecodeOnlyString(const std::string& input) {
  base::JsonReader r(input);
  std::string text;
  if (!(r.BeginArray() && r.NextElement() && r.ReadString(text) && !r.NextElement())) {
    return "ERROR: " + r.error();
  }
  return text;
}

TEST(JsonTestSuite, ImplementationDefinedFilesGetOurVerdict) {
  SKIP_WITHOUT_SUITE("test_parsing");
  const auto& verdicts = ImplementationDefinedVerdicts();
  const auto files = FilesWithPrefix(kSuiteDir / "test_parsing", "i_");
  ASSERT_FALSE(files.empty());
  size_t found = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const auto verdict = verdicts.find(name);
    if (verdict == verdicts.end()) {
      ADD_FAILURE() << name << " has no verdict in the table";
      continue;
    }
    ++found;
    const std::string content = ReadFile(file);
    EXPECT_EQ(base::IsValidJsonDocument(content), verdict->second.accepted) << name << ": " << verdict->second.reason;
    if (verdict->second.decoded != nullptr) {
      EXPECT_EQ(DecodeOnlyString(content), verdict->second.decoded) << name << ": " << verdict->second.reason;
    }
  }
  EXPECT_EQ(found, verdicts.size()) << "the table lists files that the corpus does not have";
}

// Reads one value and writes it back compact: integers through ReadInt64,
// strings repaired. Returns "ERROR: ..." when the reader refuses the value.
std::string Transcode(base::JsonReader& r, base::JsonWriter& w) {
  std::string_view key;
  std::string text;
  int64_t number = 0;
  switch (r.Peek()) {
    case base::JsonKind::kArray:
      if (!r.BeginArray()) break;
      w.BeginArray();
      while (r.NextElement()) {
        if (std::string error = Transcode(r, w); !error.empty()) return error;
      }
      w.EndArray();
      break;
    case base::JsonKind::kObject:
      if (!r.BeginObject()) break;
      w.BeginObject();
      while (r.NextMember(key)) {
        w.Key(key);
        if (std::string error = Transcode(r, w); !error.empty()) return error;
      }
      w.EndObject();
      break;
    case base::JsonKind::kString:
      if (r.ReadString(text)) w.String(text);
      break;
    case base::JsonKind::kNumber:
      if (r.ReadInt64(number)) w.Int(number);
      break;
    case base::JsonKind::kNull:
      if (r.ConsumeNull()) w.Null();
      break;
    default:
      r.Fail("value kind not used in these files");
      break;
  }
  return r.ok() ? "" : "ERROR: " + r.error();
}

TEST(JsonTestSuite, TransformFilesReadAndWriteBack) {
  SKIP_WITHOUT_SUITE("test_transform");
  const std::string kFffd = "\xef\xbf\xbd";
  // Expected compact output, or empty when reading must fail.
  const std::map<std::string, std::string> expected = {
      {"number_-9223372036854775808.json", "[-9223372036854775808]"},
      {"number_-9223372036854775809.json", ""},
      {"number_1.0.json", ""},
      {"number_1.000000000000000005.json", ""},
      {"number_1000000000000000.json", "[1000000000000000]"},
      {"number_10000000000000000999.json", ""},
      {"number_1e-999.json", ""},
      {"number_1e6.json", ""},
      {"number_9223372036854775807.json", "[9223372036854775807]"},
      {"number_9223372036854775808.json", ""},
      // Names are compared byte for byte: no Unicode normalisation.
      {"object_key_nfc_nfd.json", "{\"\xc3\xa9\":\"NFC\",\"e\xcc\x81\":\"NFD\"}"},
      {"object_key_nfd_nfc.json", "{\"e\xcc\x81\":\"NFD\",\"\xc3\xa9\":\"NFC\"}"},
      // Repeated names reach the caller in order; records keep the last.
      {"object_same_key_different_values.json", "{\"a\":1,\"a\":2}"},
      {"object_same_key_same_value.json", "{\"a\":1,\"a\":1}"},
      {"object_same_key_unclear_values.json", "{\"a\":0,\"a\":0}"},
      {"string_1_escaped_invalid_codepoint.json", "[\"" + kFffd + "\"]"},
      {"string_1_invalid_codepoint.json", "[\"" + kFffd + kFffd + kFffd + "\"]"},
      {"string_2_escaped_invalid_codepoints.json", "[\"" + kFffd + kFffd + "\"]"},
      {"string_2_invalid_codepoints.json", "[\"" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"string_3_escaped_invalid_codepoints.json", "[\"" + kFffd + kFffd + kFffd + "\"]"},
      {"string_3_invalid_codepoints.json",
       "[\"" + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + "\"]"},
      {"string_with_escaped_NULL.json", "[\"A\\u0000B\"]"},
  };
  const auto files = FilesWithPrefix(kSuiteDir / "test_transform", "");
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const auto want = expected.find(name);
    if (want == expected.end()) {
      ADD_FAILURE() << name << " has no expected result in the table";
      continue;
    }
    const std::string content = ReadFile(file);
    base::JsonReader r(content);
    std::string out;
    base::JsonWriter w(out, false);
    const std::string error = Transcode(r, w);
    if (want->second.empty()) {
      EXPECT_FALSE(error.empty()) << name << " was read as " << out;
    } else {
      EXPECT_EQ(error, "") << name;
      EXPECT_EQ(out, want->second) << name;
      // What was written is a document in its own right and reads back the same.
      base::JsonReader again(out);
      std::string out_again;
      base::JsonWriter w_again(out_again, false);
      EXPECT_EQ(Transcode(again, w_again), "") << name;
      EXPECT_EQ(out_again, out) << name;
    }
  }
  EXPECT_EQ(files.size(), expected.size()) << "the table lists files that the corpus does not have";
}

}  // namespace
