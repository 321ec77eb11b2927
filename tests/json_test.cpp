#include "json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// The three UTF-8 bytes of U+FFFD. One bad input byte therefore grows to three bytes of decoded
// text, so expected results can be longer than their inputs.
const std::string kFffd = "\xef\xbf\xbd";

// Counts copies of the piece, not bytes: twenty copies of a two-byte letter give 40 bytes. Zero
// copies give an empty string, which the loops over indentation-like lengths and random sizes can
// rely on.
std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A reference repair of invalid UTF-8, written independently of the reader:
// decode by the lead byte's bit pattern, then reject overlong forms,
// surrogates and code points past U+10FFFF by value. Each byte that does not
// begin a valid sequence becomes one U+FFFD.
std::string ReferenceRepair(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A length of 0 marks a byte that cannot lead a sequence. It stays 0 for continuation bytes
    // 0x80 to 0xbf and for 0xf8 to 0xff, since none of the four patterns below match them.
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    }
    // The length test comes before the continuation bytes are read, so s[i + k] stays inside the
    // input. For e6 97 at the end, len is 3 with two bytes left, and the sequence is rejected
    // unread.
    bool valid = len != 0 && i + len <= s.size();
    // Each continuation byte must look like 10xxxxxx and adds six bits to cp. After a mismatch the
    // loop ends and cp holds a meaningless value, which does no harm because valid is already
    // false.
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xc0) == 0x80;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. Entry 0 is
    // filler, as length 0 has already made valid false and the lookup is short-circuited.
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // Bit patterns alone accept too much, so the value decides. c0 af decodes to 0x2f, below the
    // two-byte minimum 0x80; ed a0 80 gives the surrogate 0xd800; f4 90 80 80 gives 0x110000, past
    // the top of Unicode.
    valid = valid && cp >= kMinForLength[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kFffd;
      // Stepping one byte, not len, makes the rest of a bad sequence be judged again from its next
      // byte. That is how e0 80 af turns into three replacements, and how a good character right
      // after a bad lead byte survives.
      i += 1;
    }
  }
  return out;
}

// Decodes `json` as one string value; returns the reader's error text
// prefixed with "ERROR: " on failure.
std::string ReadOneString(std::string_view json) {
  base::JsonReader r(json);
  std::string out;
  if (!r.ReadString(out)) return "ERROR: " + r.error();
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  base::AppendJsonString(out, text);
  return out;
}

// ---- Reading strings ----

struct StringCase {
  // The complete literal with its quotation marks, as the reader sees it.
  std::string json;
  std::string decoded;
};

// Raw string literals pass the backslashes through to the reader unchanged. Results that contain a
// NUL need the s suffix, because a plain character pointer would end the string at that byte.
TEST(JsonReadString, DecodesEscapesAndSurrogates) {
  // The pair d83d de00 is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, hence the four bytes f0 9f 98
  // 80. In d800 d800 dc00 the first half stands alone and is replaced, while the second pairs with
  // dc00 to give U+10000.
  const StringCase cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"s},
      {R"("a\u0000b")", "a\0b"s},
      // A valid pair combines into one code point, in either hex case.
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
      // Unpaired surrogates become U+FFFD; what follows is decoded alone.
      {R"("\ud800")", kFffd},
      {R"("\udc00")", kFffd},
      {R"("\ud800abc")", kFffd + "abc"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\n")", kFffd + "\n"},
      {R"("\ud800\ud800\n")", kFffd + kFffd + "\n"},
      {R"("\udc00\ud800")", kFffd + kFffd},
      {R"("\ud800\ud800\udc00")", kFffd + "\xf0\x90\x80\x80"},
      {R"("\uDd1ea")", kFffd + "a"},
      // Escapes among long plain runs (past the 16-byte fast path).
      {"\"" + Repeat("x", 40) + "\\n" + Repeat("y", 33) + "\"", Repeat("x", 40) + "\n" + Repeat("y", 33)},
      {"\"" + Repeat("\xc3\xa9", 20) + "<&>/\x7f\"", Repeat("\xc3\xa9", 20) + "<&>/\x7f"},
  };
  for (const StringCase& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // input tells which row failed.
    EXPECT_EQ(ReadOneString(c.json), c.decoded) << c.json;
  }
}

// Bad UTF-8 is not an error for the reader. The number of replacements equals the number of bad
// bytes, not the number of bad sequences.
TEST(JsonReadString, RepairsEachInvalidByteWithOneReplacement) {
  struct Case {
    std::string body;  // between the quotes
    std::string decoded;
  };
  // The rows with 15 plain bytes put a four-byte character at body indexes 15 to 18, across the
  // 16-byte mark, so a reader that scans in blocks must not split or misjudge it. The last row
  // cuts that character short at the closing quote.
  const Case cases[] = {
      {"\xff", kFffd},
      {"\x81", kFffd},                                    // lone continuation byte
      {"\xe9", kFffd},                                    // Latin-1
      {"\xc0\xaf", Repeat(kFffd, 2)},                     // overlong 2-byte
      {"\xe0\x80\xaf", Repeat(kFffd, 3)},                 // overlong 3-byte
      {"\xf0\x80\x80\xaf", Repeat(kFffd, 4)},             // overlong 4-byte
      {"\xed\xa0\x80", Repeat(kFffd, 3)},                 // encoded surrogate
      {"\xf4\x90\x80\x80", Repeat(kFffd, 4)},             // above U+10FFFF
      {"\xf4\xbf\xbf\xbf", Repeat(kFffd, 4)},
      {"\xfc\x83\xbf\xbf\xbf\xbf", Repeat(kFffd, 6)},     // old 6-byte form
      {"\xe0\xff", Repeat(kFffd, 2)},
      {"\xe6\x97", Repeat(kFffd, 2)},                     // truncated at the quote
      {"\xf0\x9f\x98" "x", Repeat(kFffd, 3) + "x"},
      {"\xe6\x97\xa5\xd1\x88\xfa", "\xe6\x97\xa5\xd1\x88" + kFffd},
      // Boundary code points that are valid stay as they are.
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      // Inside and at the edges of long runs.
      {Repeat("a", 40) + "\xff" + Repeat("b", 40), Repeat("a", 40) + kFffd + Repeat("b", 40)},
      {Repeat("a", 15) + "\xf0\x9f\x98\x80" + Repeat("b", 15), Repeat("a", 15) + "\xf0\x9f\x98\x80" + Repeat("b", 15)},
      {Repeat("a", 15) + "\xf0\x9f\x98", Repeat("a", 15) + Repeat(kFffd, 3)},
  };
  for (const Case& c : cases) {
    // PrintToString shows unprintable bytes in escaped form, which keeps the failure message
    // readable for inputs that are not valid text.
    EXPECT_EQ(ReadOneString("\"" + c.body + "\""), c.decoded) << testing::PrintToString(c.body);
    // Holds the reference to the same hand-written answers. The random round trips trust
    // ReferenceRepair as their judge, so a mistake in it should surface here first.
    EXPECT_EQ(ReferenceRepair(c.body), c.decoded) << "reference disagrees: " << testing::PrintToString(c.body);
  }
}

TEST(JsonReadString, RejectsMalformedStrings) {
  struct Case {
    std::string json;
    // The reader's own text; the "ERROR: " prefix added by ReadOneString is joined on in the
    // comparison.
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"\"" + Repeat("a", 50), "unexpected end of JSON input"},
      {R"("abc\)", "unexpected end of JSON input"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape at offset 5"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {R"("\ud800\u12")", "invalid character '\"' in \\u hexadecimal character escape at offset 11"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\U0041")", "invalid character 'U' in string escape code at offset 2"},
      {R"("\')", "invalid character ''' in string escape code at offset 2"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal at offset 2"},
      {"\"" + Repeat("a", 30) + "\n\"", "invalid character '\\x0a' in string literal at offset 31"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal at offset 1"},
      {"\"\0\""s, "invalid character '\\x00' in string literal at offset 1"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"\xef\xbb\xbf\"a\"", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"'a'", "invalid character ''' looking for beginning of value at offset 0"},
      {" 12", "cannot read number into string at offset 1"},
      {"null", "cannot read null into string at offset 0"},
      {"true", "cannot read bool into string at offset 0"},
      {"[\"a\"]", "cannot read array into string at offset 0"},
      {"{}", "cannot read object into string at offset 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadOneString(c.json), "ERROR: " + c.error) << testing::PrintToString(c.json);
  }
}

// ---- Reading numbers ----

TEST(JsonReadInt64, AcceptsIntegersWithinRange) {
  struct Case {
    std::string json;
    int64_t value;
    size_t end;  // position after the number
  };
  const Case cases[] = {
      {"0", 0, 1},
      {"-0", 0, 2},
      {" \t\r\n42 ", 42, 6},
      {"-17", -17, 3},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 19},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), 20},
      {"1000000000000000", 1000000000000000, 16},
      // Only the first value is taken: what follows is for the caller.
      {"01", 0, 1},
      {"12abc", 12, 2},
      {"5,6", 5, 1},
  };
  for (const Case& c : cases) {
    base::JsonReader r(c.json);
    int64_t value = -99;
    EXPECT_TRUE(r.ReadInt64(value)) << c.json << ": " << r.error();
    EXPECT_EQ(value, c.value) << c.json;
    EXPECT_EQ(r.position(), c.end) << c.json;
  }
}

TEST(JsonReadInt64, RejectsFractionsExponentsRangeAndOtherKinds) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string kFraction = "cannot read number with a fraction or exponent into int64 at offset 0";
  const std::string kRange = "number out of int64 range at offset 0";
  const Case cases[] = {
      {"1.0", kFraction},
      {"-0.0", kFraction},
      {"1e2", kFraction},
      {"1E2", kFraction},
      {"1e+0", kFraction},
      {"1.5e-3", kFraction},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551616", kRange},
      {"99999999999999999999", kRange},
      {"-123123123123123123123123123123", kRange},
      {"1.]", "invalid character ']' after decimal point in numeric literal at offset 2"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e", "unexpected end of JSON input"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"\"12\"", "cannot read string into int64 at offset 0"},
      {"true", "cannot read bool into int64 at offset 0"},
      {"null", "cannot read null into int64 at offset 0"},
      {"[1]", "cannot read array into int64 at offset 0"},
      {"{}", "cannot read object into int64 at offset 0"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    base::JsonReader r(c.json);
    int64_t value = 0;
    EXPECT_FALSE(r.ReadInt64(value)) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// ---- Documents and structure ----

TEST(JsonIsValidDocument, ChecksStrictGrammarOfOneValue) {
  struct Case {
    std::string json;
    bool valid;
  };
  const Case cases[] = {
      {"0", true},
      {" [1, -2.5e+3, \"x\", true, false, null, {\"a\": {}}, []] \r\n\t", true},
      {"{\"a\":[{\"b\":[]}],\"c\":\"\\u00e9\"}", true},
      {"\"\xff\"", true},  // repaired, not rejected
      {"", false},
      {" \n ", false},
      {"[1] [2]", false},
      {"[1]x", false},
      {"\xef\xbb\xbf{}", false},
      {"\f[]", false},
      {"[\v1]", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"[01]", false},
      {"[-01]", false},
      {"[+1]", false},
      {"[NaN]", false},
      {"[Infinity]", false},
      {"[1.e5]", false},
      {"[tru]", false},
      {"[nulll]", false},
      {"[True]", false},
      {"[1] // comment", false},
      {"/* c */ [1]", false},
      {"['a']", false},
      {"[\"a\tb\"]", false},
      {"[\"\\a\"]", false},
      {"[", false},
      {"{\"a\":[1,{\"b\":2}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::IsValidJsonDocument(c.json), c.valid) << testing::PrintToString(c.json);
  }
}

TEST(JsonReader, PullsNestedValuesAndStopsAfterTheFirst) {
  const std::string input = R"( {"name": "a\nb", "list": [1, -2, null, []], "skip": {"x": [true]}} trailing)";
  base::JsonReader r(input);
  std::string_view key;
  std::string text;
  int64_t number = 0;
  std::vector<std::string> seen;
  ASSERT_EQ(r.Peek(), base::JsonKind::kObject);
  ASSERT_TRUE(r.BeginObject());
  while (r.NextMember(key)) {
    seen.push_back("key:" + std::string(key));
    if (key == "name") {
      ASSERT_TRUE(r.ReadString(text));
      seen.push_back("string:" + text);
    } else if (key == "list") {
      ASSERT_TRUE(r.BeginArray());
      while (r.NextElement()) {
        if (r.ConsumeNull()) {
          seen.push_back("null");
        } else if (r.Peek() == base::JsonKind::kArray) {
          ASSERT_TRUE(r.BeginArray());
          EXPECT_FALSE(r.NextElement());
          seen.push_back("empty array");
        } else {
          ASSERT_TRUE(r.ReadInt64(number));
          seen.push_back("int:" + std::to_string(number));
        }
      }
    } else {
      ASSERT_TRUE(r.SkipValue());
      seen.push_back("skipped");
    }
  }
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<std::string> expected = {"key:name", "string:a\nb", "key:list", "int:1", "int:-2",
                                             "null", "empty array", "key:skip", "skipped"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(r.position(), input.find(" trailing"));
}

TEST(JsonReader, PeekClassifiesWithoutConsuming) {
  struct Case {
    std::string json;
    base::JsonKind kind;
  };
  const Case cases[] = {
      {"null", base::JsonKind::kNull},    {" true", base::JsonKind::kBool},  {"false", base::JsonKind::kBool},
      {"-1", base::JsonKind::kNumber},    {"7", base::JsonKind::kNumber},    {"\"s\"", base::JsonKind::kString},
      {"[", base::JsonKind::kArray},      {"{", base::JsonKind::kObject},    {" \t\r\n", base::JsonKind::kEnd},
      {"", base::JsonKind::kEnd},         {"\xef\xbb\xbf", base::JsonKind::kInvalid},
      {"+", base::JsonKind::kInvalid},    {"\f", base::JsonKind::kInvalid},
  };
  for (const Case& c : cases) {
    base::JsonReader r(c.json);
    EXPECT_EQ(r.Peek(), c.kind) << testing::PrintToString(c.json);
    EXPECT_EQ(r.Peek(), c.kind) << "second look: " << testing::PrintToString(c.json);
    EXPECT_TRUE(r.ok());
  }
}

TEST(JsonReader, ConsumeNullOnlyTakesTheLiteral) {
  base::JsonReader yes(" null,");
  EXPECT_TRUE(yes.ConsumeNull());
  EXPECT_EQ(yes.position(), 5u);

  base::JsonReader other("\"null\"");
  EXPECT_FALSE(other.ConsumeNull());
  EXPECT_TRUE(other.ok());
  std::string text;
  EXPECT_TRUE(other.ReadString(text));
  EXPECT_EQ(text, "null");

  base::JsonReader broken("nul");
  EXPECT_FALSE(broken.ConsumeNull());
  EXPECT_EQ(broken.error(), "unexpected end of JSON input");

  base::JsonReader misspelt("nulL");
  EXPECT_FALSE(misspelt.ConsumeNull());
  EXPECT_EQ(misspelt.error(), "invalid character 'L' in literal at offset 3");
}

TEST(JsonReader, ReportsStructuralErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Each input is read as an array of objects of string members.
  const Case cases[] = {
      {"{}", "cannot read object into array at offset 0"},
      {"[1 2]", "cannot read number into object at offset 1"},
      {"[{} {}]", "invalid character '{' after array element at offset 4"},
      {"[{\"a\":\"x\" \"b\":\"y\"}]", "invalid character '\"' after object key:value pair at offset 10"},
      {"[{\"a\" \"x\"}]", "invalid character '\"' after object key at offset 6"},
      {"[{1:\"x\"}]", "invalid character '1' looking for beginning of object key string at offset 2"},
      {"[{\"a\":\"x\",}]", "invalid character '}' looking for beginning of object key string at offset 10"},
      {"[{},]", "invalid character ']' looking for beginning of value at offset 4"},
      {"[{\"a\":\"x\"", "unexpected end of JSON input"},
      {"[{}", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    base::JsonReader r(c.json);
    std::string_view key;
    std::string value;
    if (r.BeginArray()) {
      while (r.NextElement()) {
        if (!r.BeginObject()) break;
        while (r.NextMember(key) && r.ReadString(value)) {
        }
      }
    }
    EXPECT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// Every kind of reader error, placed back in its input: the error's text
// without the offset, and the byte the reader stopped at.
TEST(JsonPlaceOfError, GivesTheOffsetOfEveryKindOfError) {
  struct Case {
    std::string json;
    std::string what;
    size_t offset;
  };
  const Case cases[] = {
      {"[1,\n }", "invalid character '}' looking for beginning of value", 5},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"[\"a\tb\"]", "invalid character '\\x09' in string literal", 3},
      {"[1.5e]", "invalid character ']' in exponent of numeric literal", 5},
      {"[\"x\", 2.5]", "cannot read number with a fraction or exponent into int64", 6},
      {"[\"x\", 99999999999999999999]", "number out of int64 range", 6},
      {"[\"x\", \"y\"]", "cannot read string into int64", 6},
      {"[[[[1]]]]", "exceeded max depth", 2},
      {"[\"x\", ", "unexpected end of JSON input", 6},
  };
  for (const Case& c : cases) {
    // An array whose first element is skipped and whose second is read as
    // an integer, with room for two levels of nesting.
    base::JsonReader r(c.json, 2);
    int64_t value = 0;
    if (r.BeginArray() && r.NextElement() && r.SkipValue() && r.NextElement()) r.ReadInt64(value);
    ASSERT_FALSE(r.ok()) << c.json;
    const base::JsonErrorPlace place = base::PlaceOfJsonError(r.error(), c.json.size());
    EXPECT_EQ(place.what, c.what) << c.json;
    EXPECT_EQ(place.offset, c.offset) << c.json;
  }
  // A caller's own message without an offset lies at the end.
  const base::JsonErrorPlace place = base::PlaceOfJsonError("wrong kind of record", 40);
  EXPECT_EQ(place.what, "wrong kind of record");
  EXPECT_EQ(place.offset, 40u);
}

TEST(JsonReader, FirstFailureWinsAndStopsReading) {
  base::JsonReader r("[1, 2]");
  ASSERT_TRUE(r.BeginArray());
  r.Fail("wrong kind of record");
  r.Fail("a later problem");
  EXPECT_EQ(r.error(), "wrong kind of record");
  int64_t value = 0;
  EXPECT_FALSE(r.NextElement());
  EXPECT_FALSE(r.ReadInt64(value));
  EXPECT_FALSE(r.SkipValue());
  EXPECT_EQ(r.Peek(), base::JsonKind::kInvalid);
  EXPECT_EQ(r.error(), "wrong kind of record");
}

TEST(JsonReader, SkipValueChecksSyntaxOfWhatItSkips) {
  struct Case {
    std::string json;
    bool ok;
  };
  // An unknown member of a record must still be valid JSON.
  const Case cases[] = {
      {R"({"unknown": {"a": [1, 2.5e3, "x\u0041", true, null, {}], "b": []}, "date": "d"})", true},
      {R"({"unknown": [1,], "date": "d"})", false},
      {R"({"unknown": {"a" 1}, "date": "d"})", false},
      {R"({"unknown": "\q", "date": "d"})", false},
      {R"({"unknown": 01, "date": "d"})", false},
      {R"({"unknown": [}, "date": "d"})", false},
      {R"({"unknown": tru, "date": "d"})", false},
  };
  for (const Case& c : cases) {
    base::JsonReader r(c.json);
    std::string_view key;
    std::string date;
    ASSERT_TRUE(r.BeginObject());
    while (r.NextMember(key)) {
      if (key == "date") {
        r.ReadString(date);
      } else {
        r.SkipValue();
      }
    }
    EXPECT_EQ(r.ok(), c.ok) << c.json << ": " << r.error();
    if (c.ok) {
      EXPECT_EQ(date, "d");
    }
  }
}

// ---- Nesting depth ----

TEST(JsonDepth, AMillionOpenBracketsFailFast) {
  for (const char* open : {"[", "{\"a\":"}) {
    const std::string deep = Repeat(open, 1000000);
    const auto start = std::chrono::steady_clock::now();
    base::JsonReader r(deep);
    EXPECT_FALSE(r.SkipValue());
    EXPECT_EQ(r.error().rfind("exceeded max depth", 0), 0u) << r.error();
    EXPECT_FALSE(base::IsValidJsonDocument(deep));
    // Generous: the limit is hit after 10,000 levels, long before the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(JsonDepth, LimitCountsContainersOpenedByCallerAndSkipped) {
  const size_t kLimit = base::JsonReader::kDefaultMaxDepth;
  EXPECT_TRUE(base::IsValidJsonDocument(Repeat("[", kLimit) + Repeat("]", kLimit)));
  EXPECT_FALSE(base::IsValidJsonDocument(Repeat("[", kLimit + 1) + Repeat("]", kLimit + 1)));

  // With a limit of 4: two levels opened by the caller, the rest skipped.
  for (int depth = 3; depth <= 6; ++depth) {
    const std::string input = Repeat("[", depth) + Repeat("]", depth);
    base::JsonReader r(input, 4);
    ASSERT_TRUE(r.BeginArray() && r.NextElement() && r.BeginArray() && r.NextElement());
    EXPECT_EQ(r.SkipValue(), depth <= 4) << depth << ": " << r.error();
  }

  // Opening container after container with Begin* stops at the limit too.
  const std::string deep = Repeat("[", 100);
  base::JsonReader r(deep, 10);
  int opened = 0;
  while (r.BeginArray() && r.NextElement()) ++opened;
  EXPECT_EQ(opened, 10);
  EXPECT_EQ(r.error(), "exceeded max depth at offset 10");
}

// ---- Member names ----

TEST(JsonMatchField, PrefersExactThenFoldsCase) {
  constexpr std::string_view kFields[] = {"date", "subject", "theme", "duration", "challenge", "challenge_level", "kind", "id"};
  struct Case {
    std::string key;
    int index;
  };
  const Case cases[] = {
      {"date", 0},
      {"subject", 1},
      {"SUBJECT", 1},
      {"Subject", 1},
      {"sUbJeCt", 1},
      {"\xc5\xbfubject", 1},       // U+017F long s folds to s
      {"\xc5\xbf" "UBJECT", 1},
      {"challenge_level", 5},
      {"CHALLENGE_LEVEL", 5},
      {"\xe2\x84\xaaind", 6},     // U+212A Kelvin sign folds to k
      {"\xe2\x84\xaa" "IND", 6},
      {"ID", 7},
      {"\xc4\xb0" "d", -1},       // U+0130: no simple folding to i
      {"\xc4\xb1" "d", -1},       // U+0131 dotless i
      {"\xc3\xbf" "ubject", -1},  // a different two-byte letter
      {"\xc5" "ubject", -1},      // truncated sequence
      {"\xef\xbc\xb3UBJECT", -1}, // fullwidth S
      {"\xe2\x84\xaa", -1},
      {"challenge-level", -1},
      {"CHALLENGE-LEVEL", -1},
      {"subjects", -1},
      {"subjec", -1},
      {"sub ject", -1},
      {"", -1},
      {"subject\0"s, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::MatchJsonField(c.key, kFields), c.index) << testing::PrintToString(c.key);
  }

  // An exact match wins over an earlier name that matches only by folding.
  constexpr std::string_view kBoth[] = {"name", "NAME", "\xc5\xbf"};
  EXPECT_EQ(base::MatchJsonField("NAME", kBoth), 1);
  EXPECT_EQ(base::MatchJsonField("name", kBoth), 0);
  EXPECT_EQ(base::MatchJsonField("Name", kBoth), 0);
  EXPECT_EQ(base::MatchJsonField("\xc5\xbf", kBoth), 2);
}

// ---- Writing ----

TEST(JsonAppendString, EscapesHtmlSafeAndRepairsInvalidBytes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80 \xef\xbf\xbd", "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc0\xaf" "b", R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},  // truncated U+2028
      {Repeat("a", 20) + "<" + Repeat("b", 20) + "\n" + Repeat("c", 5),
       "\"" + Repeat("a", 20) + "\\u003c" + Repeat("b", 20) + "\\n" + Repeat("c", 5) + "\""},
      {Repeat("x", 14) + "\xe2\x80\xa8" + Repeat("y", 17), "\"" + Repeat("x", 14) + "\\u2028" + Repeat("y", 17) + "\""},
      // Plain runs of the lengths that are copied in different ways.
      {Repeat("0123456789", 3) + "abc", "\"" + Repeat("0123456789", 3) + "abc\""},
      {Repeat("0123456789", 10), "\"" + Repeat("0123456789", 10) + "\""},
      {Repeat("0123456789", 10) + "&" + Repeat("9876543210", 7), "\"" + Repeat("0123456789", 10) + "\\u0026" + Repeat("9876543210", 7) + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.json) << testing::PrintToString(c.text);
  }
  std::string out = "prefix:";
  base::AppendJsonString(out, "&");
  EXPECT_EQ(out, R"(prefix:"\u0026")");
}

TEST(JsonAppendInt, WritesDecimal) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"}, {-1, "-1"}, {30, "30"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [value, text] : cases) {
    std::string out = "x";
    base::AppendJsonInt(out, value);
    EXPECT_EQ(out, "x" + text);
  }
}

// Writes two records and an empty array and object, as a list of entries.
std::string WriteSample(bool indented) {
  std::string out;
  base::JsonWriter w(out, indented);
  w.BeginArray();
  w.BeginObject();
  w.Key("date");
  w.String("2024-01-02");
  w.Key("subject");
  w.String("math");
  w.Key("duration");
  w.Int(30);
  w.EndObject();
  w.BeginObject();
  w.Key("date");
  w.String("x");
  w.Key("challenge_level");
  w.Int(2);
  w.Key("tags");
  w.BeginArray();
  w.EndArray();
  w.Key("extra");
  w.BeginObject();
  w.EndObject();
  w.Key("none");
  w.Null();
  w.Key("nested");
  w.BeginArray();
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  w.EndArray();
  w.EndObject();
  w.EndArray();
  return out;
}

TEST(JsonWriter, CompactFormHasNoWhiteSpace) {
  // The adjacent raw literals join into one string, so the line break between them in the source
  // is not part of the expected text.
  EXPECT_EQ(WriteSample(false),
            R"([{"date":"2024-01-02","subject":"math","duration":30},)"
            R"({"date":"x","challenge_level":2,"tags":[],"extra":{},"none":null,"nested":[[1]]}])");
}

TEST(JsonWriter, IndentedFormUsesOneSpacePerLevel) {
  // Beyond the indentation this fixes the finer layout: a space after the colon, none before the
  // comma, and no line break after the final bracket.
  EXPECT_EQ(WriteSample(true),
            "[\n"
            " {\n"
            "  \"date\": \"2024-01-02\",\n"
            "  \"subject\": \"math\",\n"
            "  \"duration\": 30\n"
            " },\n"
            " {\n"
            "  \"date\": \"x\",\n"
            "  \"challenge_level\": 2,\n"
            "  \"tags\": [],\n"
            "  \"extra\": {},\n"
            "  \"none\": null,\n"
            "  \"nested\": [\n"
            "   [\n"
            "    1\n"
            "   ]\n"
            "  ]\n"
            " }\n"
            "]");
}

TEST(JsonWriter, TopLevelValuesAndEmptyContainers) {
  struct Case {
    bool indented;
    void (*write)(base::JsonWriter&);
    std::string expected;
  };
  const Case cases[] = {
      {true, [](base::JsonWriter& w) { w.BeginArray(); w.EndArray(); }, "[]"},
      {false, [](base::JsonWriter& w) { w.BeginArray(); w.EndArray(); }, "[]"},
      {true, [](base::JsonWriter& w) { w.BeginObject(); w.EndObject(); }, "{}"},
      {true, [](base::JsonWriter& w) { w.Null(); }, "null"},
      {true, [](base::JsonWriter& w) { w.String("<"); }, R"("\u003c")"},
      {true, [](base::JsonWriter& w) { w.Int(-5); }, "-5"},
      {true, [](base::JsonWriter& w) { w.BeginObject(); w.Key("a\"b"); w.String(""); w.EndObject(); },
       "{\n \"a\\\"b\": \"\"\n}"},
      {false, [](base::JsonWriter& w) { w.BeginArray(); w.String("a"); w.BeginObject(); w.EndObject(); w.Int(1); w.EndArray(); },
       R"(["a",{},1])"},
  };
  for (const Case& c : cases) {
    std::string out;
    base::JsonWriter w(out, c.indented);
    c.write(w);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriter, OutHoldsExactlyTheTextBetweenTopLevelValues) {
  std::string out = "existing ";
  {
    base::JsonWriter w(out, true);
    w.BeginArray();
    w.String("a");
    w.EndArray();
    EXPECT_EQ(out, "existing [\n \"a\"\n]");
    out += "\n";  // as callers do before writing the file
    w.Int(5);
    EXPECT_EQ(out, "existing [\n \"a\"\n]\n5");
    out += "|";
  }
  EXPECT_EQ(out, "existing [\n \"a\"\n]\n5|");

  // A value left unfinished keeps what was written, without spare bytes.
  std::string partial;
  {
    base::JsonWriter w(partial, false);
    w.BeginObject();
    w.Key("k");
    w.String(Repeat("v", 1000));
  }
  EXPECT_EQ(partial, "{\"k\":\"" + Repeat("v", 1000) + "\"");

  // Growing a large output in many steps keeps every byte.
  std::string big;
  {
    base::JsonWriter w(big, false);
    w.BeginArray();
    for (int i = 0; i < 100000; ++i) w.Int(i % 10);
    w.EndArray();
  }
  ASSERT_EQ(big.size(), 2 + 100000 * 2 - 1);
  EXPECT_EQ(big.substr(0, 8), "[0,1,2,3");
  EXPECT_EQ(big.substr(big.size() - 6), "7,8,9]");
}

TEST(JsonWriter, IndentsDeeplyNestedContainers) {
  // Deeper than any internal run of spaces the writer may copy at once.
  const int kDepth = 200;
  std::string out;
  base::JsonWriter w(out, true);
  for (int i = 0; i < kDepth; ++i) w.BeginArray();
  w.Int(7);
  for (int i = 0; i < kDepth; ++i) w.EndArray();
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += std::string(i, ' ') + "[\n";
  expected += std::string(kDepth, ' ') + "7";
  for (int i = kDepth - 1; i >= 0; --i) expected += "\n" + std::string(i, ' ') + "]";
  EXPECT_EQ(out, expected);
}

// ---- Round trips ----

TEST(JsonRoundTrip, WrittenStringsReadBackRepaired) {
  // Random byte strings, biased towards the bytes and sequences that need
  // care, checked against the independent reference repair.
  const std::string fragments[] = {"\"", "\\", "/", "<", ">", "&", "\n", "\x01", "\x7f", "a", "Z",
                                   "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80",
                                   "\xed\xa0\x80", "\xc0", "\xe2\x80", "\xf4\x90", "\xef\xbf\xbd",
                                   Repeat("plain", 4)};
  std::mt19937 rng(20240102);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const size_t pieces = rng() % 24;
    for (size_t i = 0; i < pieces; ++i) {
      if (rng() % 2 == 0) {
        text.push_back(static_cast<char>(rng() % 256));
      } else {
        text += fragments[rng() % std::size(fragments)];
      }
    }
    const std::string written = Quote(text);
    ASSERT_TRUE(base::IsValidJsonDocument(written)) << testing::PrintToString(text);
    const std::string read = ReadOneString(written);
    ASSERT_EQ(read, ReferenceRepair(text)) << testing::PrintToString(text);
    // Once repaired, a string survives further round trips unchanged.
    ASSERT_EQ(ReadOneString(Quote(read)), read) << testing::PrintToString(text);
  }
}

// Here the text goes to the reader without passing through AppendString, so it is the reader's own
// repair that is compared.
TEST(JsonRoundTrip, RawInvalidBytesAreRepairedLikeTheReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = rng() % 48;
    for (size_t i = 0; i < length; ++i) {
      // Gives bytes from 0x20 to 0xff. Control characters are left out because the reader refuses
      // them inside a string, which would hide the repair being tested.
      char c = static_cast<char>(0x20 + rng() % 0xe0);
      // A bare quotation mark would end the string early and a backslash would start an escape, so
      // both are swapped for an ordinary letter.
      if (c == '"' || c == '\\') c = 'q';
      text.push_back(c);
    }
    ASSERT_EQ(ReadOneString("\"" + text + "\""), ReferenceRepair(text)) << testing::PrintToString(text);
  }
}

TEST(JsonRoundTrip, DocumentWrittenIndentedReadsBackTheSame) {
  struct Entry {
    std::string name;
    int64_t number;
  };
  const std::vector<Entry> entries = {
      {"", 0}, {"<b>&\"quoted\"</b>", -1}, {"\xe6\x97\xa5\xe6\x9c\xac\n\t", std::numeric_limits<int64_t>::max()},
      {"\xe2\x80\xa8", std::numeric_limits<int64_t>::min()}};
  for (bool indented : {false, true}) {
    std::string out;
    base::JsonWriter w(out, indented);
    w.BeginArray();
    for (const Entry& e : entries) {
      w.BeginObject();
      w.Key("name");
      w.String(e.name);
      w.Key("number");
      w.Int(e.number);
      w.EndObject();
    }
    w.EndArray();

    base::JsonReader r(out);
    std::vector<Entry> read;
    std::string_view key;
    ASSERT_TRUE(r.BeginArray());
    while (r.NextElement()) {
      Entry& e = read.emplace_back();
      ASSERT_TRUE(r.BeginObject());
      while (r.NextMember(key)) {
        ASSERT_TRUE(key == "name" ? r.ReadString(e.name) : r.ReadInt64(e.number)) << r.error();
      }
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.position(), out.size());
    ASSERT_EQ(read.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(read[i].name, entries[i].name);
      EXPECT_EQ(read[i].number, entries[i].number);
    }
  }
}

}  // namespace
