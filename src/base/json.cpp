#include "json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ascii.hpp"

namespace base {
namespace {

// ---- Byte classes ----

// Bits of kByteClass. A "stop" class holds the bytes that end a run of bytes
// that can be copied (or skipped) as they are.
enum : uint8_t {
  kSpace = 1,           // white space between tokens
  kStopSkipString = 2,  // checking a string: quote, backslash, control bytes
  kStopReadString = 4,  // decoding a string: the above and non-ASCII bytes
  kStopWriteString = 8, // encoding a string: the above and < > &
};

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bits |= kSpace;
    if (c == '"' || c == '\\' || c < 0x20) bits |= kStopSkipString;
    if (bits & kStopSkipString || c >= 0x80) bits |= kStopReadString;
    if (bits & kStopReadString || c == '<' || c == '>' || c == '&') bits |= kStopWriteString;
    table[c] = bits;
  }
  return table;
}();

#if defined(__SSE2__)
// Bit i set when byte i of `v` is in the stop class `kStop`.
template <uint8_t kStop>
inline unsigned StopMask(__m128i v) {
  __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kStop == kStopSkipString) {
    // Unsigned v <= 0x1f.
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
  } else {
    // Signed v < 0x20 holds for the control bytes and for every byte >= 0x80.
    stop = _mm_or_si128(stop, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  }
  if constexpr (kStop == kStopWriteString) {
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The bytes at `p` as one word, in memory order.
template <typename Word>
inline Word LoadWord(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// First byte at or after `p` in the stop class `kStop`, or `end`. Strings are
// mostly runs of plain bytes, so this is the hot loop of both reading and
// writing: 16 bytes at a time where SSE2 is available. Texts being written
// are often shorter than 16 bytes; their bytes are checked with two
// overlapping 8- or 4-byte loads, so that nothing past `end` is read.
template <uint8_t kStop>
inline const char* FindStop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = StopMask<kStop>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  const ptrdiff_t left = end - p;
  if (left >= 4) {
    // Lanes 0..k-1 hold the first k bytes, lanes k..2k-1 the last k, where
    // k is 8 or 4; any lanes above are unused. The overlap is harmless: the
    // first stop among the last k bytes lies beyond the first k bytes.
    const int k = left >= 8 ? 8 : 4;
    const __m128i v = k == 8 ? _mm_set_epi64x(LoadWord<int64_t>(end - 8), LoadWord<int64_t>(p))
                             : _mm_set_epi32(0, 0, LoadWord<int32_t>(end - 4), LoadWord<int32_t>(p));
    const unsigned mask = StopMask<kStop>(v) & ((1u << (2 * k)) - 1);
    if (mask == 0) return end;
    const unsigned first = mask & ((1u << k) - 1);
    if (first != 0) return p + __builtin_ctz(first);
    return end - k + __builtin_ctz(mask >> k);
  }
#endif
  while (p < end && !(kByteClass[static_cast<uint8_t>(*p)] & kStop)) ++p;
  return p;
}

// FindStop for text that tends to have several stops in a row, such as
// non-ASCII text: a stop right at `p` is taken without a 16-byte scan.
template <uint8_t kStop>
inline const char* NextStop(const char* p, const char* end) {
  if (p != end && (kByteClass[static_cast<uint8_t>(*p)] & kStop)) return p;
  return FindStop<kStop>(p, end);
}

// Length of the valid UTF-8 sequence that starts at `p` (a byte >= 0x80), or
// 0 when that byte cannot start one within [p, end). Overlong forms,
// surrogates and code points above U+10FFFF are not valid; the second byte's
// range is what rules them out.
inline size_t ValidSequenceLength(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char lead = s[0];
  size_t size;
  unsigned char low = 0x80, high = 0xbf;
  if (lead < 0xc2) {
    return 0;
  } else if (lead < 0xe0) {
    size = 2;
  } else if (lead < 0xf0) {
    size = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead < 0xf5) {
    size = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < size) return 0;
  if (s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < size; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
  }
  return size;
}

constexpr std::string_view kReplacementUtf8 = "\xef\xbf\xbd";

void AppendUtf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xe0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xf0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 4;
  }
  out.append(buf, n);
}

// Value of the hex digit `c`, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a complete "\uXXXX" at `p`, or -1 when there is none.
int32_t EscapedCodeUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How a byte is shown in an error message.
std::string Quoted(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[byte >> 4], kHex[byte & 0xf], '\''};
}

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

const char* KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
    case JsonKind::kEnd:
    case JsonKind::kInvalid: break;
  }
  return "invalid value";
}

JsonKind KindOf(char c) {
  switch (c) {
    case 'n': return JsonKind::kNull;
    case 't':
    case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    case '-': return JsonKind::kNumber;
    default: return IsDigit(c) ? JsonKind::kNumber : JsonKind::kInvalid;
  }
}

}  // namespace

// ---- JsonReader ----

JsonReader::JsonReader(std::string_view input, int max_depth) : in_(input), max_depth_(max_depth) {}

void JsonReader::Fail(std::string_view message) {
  if (error_.empty()) error_ = message;
}

bool JsonReader::FailAt(std::string_view context) {
  if (pos_ >= in_.size()) {
    Fail(kUnexpectedEnd);
  } else {
    std::string text = "invalid character " + Quoted(in_[pos_]) + " ";
    text += context;
    text += " at offset " + std::to_string(pos_);
    Fail(text);
  }
  return false;
}

bool JsonReader::FailWrongKind(std::string_view wanted) {
  if (pos_ >= in_.size()) return FailAt("");
  const JsonKind found = KindOf(in_[pos_]);
  if (found == JsonKind::kInvalid) return FailAt("looking for beginning of value");
  std::string text = "cannot read ";
  text += KindName(found);
  text += " into ";
  text += wanted;
  text += " at offset " + std::to_string(pos_);
  Fail(text);
  return false;
}

inline void JsonReader::SkipWhitespace() {
  const char* const data = in_.data();
  const size_t size = in_.size();
  size_t pos = pos_;
  // Most tokens follow the previous one directly.
  if (pos < size && static_cast<unsigned char>(data[pos]) > ' ') return;
  while (pos < size && (kByteClass[static_cast<uint8_t>(data[pos])] & kSpace)) ++pos;
  pos_ = pos;
}

inline bool JsonReader::ExpectColon() {
  SkipWhitespace();
  const char* const data = in_.data();
  const size_t size = in_.size();
  if (pos_ >= size || data[pos_] != ':') return FailAt("after object key");
  ++pos_;
  // The indented form puts one space before the value.
  if (pos_ + 1 < size && data[pos_] == ' ' && static_cast<unsigned char>(data[pos_ + 1]) > ' ') ++pos_;
  return true;
}

JsonKind JsonReader::Peek() {
  if (!ok()) return JsonKind::kInvalid;
  SkipWhitespace();
  if (pos_ >= in_.size()) return JsonKind::kEnd;
  return KindOf(in_[pos_]);
}

bool JsonReader::ExpectLiteral(std::string_view literal) {
  for (char c : literal) {
    if (pos_ >= in_.size() || in_[pos_] != c) {
      return FailAt("in literal");
    }
    ++pos_;
  }
  return true;
}

bool JsonReader::ConsumeNull() {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ >= in_.size() || in_[pos_] != 'n') return false;
  return ExpectLiteral("null");
}

namespace {

// Why scanning a string stopped.
enum class StringEnd { kClosed, kTruncated, kControlByte, kBadEscape, kBadHex };

// Whether the valid sequence at `p` is U+2028 or U+2029, which a writer
// escapes because they end a line in JavaScript source.
inline bool IsScriptLineEnd(const char* p, size_t length) {
  return length == 3 && p[0] == '\xe2' && p[1] == '\x80' &&
         (static_cast<unsigned char>(p[2]) & 0xfe) == 0xa8;
}

// Whether the complete "\uXXXX" at `p`, standing for `unit`, is how the
// writer escapes that code unit: lower-case hex, and a control character
// without a short form, < > &, or U+2028/U+2029.
inline bool IsWriterEscape(const char* p, int32_t unit) {
  for (int i = 2; i < 6; ++i) {
    if (p[i] >= 'A' && p[i] <= 'F') return false;
  }
  switch (unit) {
    case '\b': case '\t': case '\n': case '\f': case '\r': return false;
    case '<': case '>': case '&': case 0x2028: case 0x2029: return true;
    default: return unit < 0x20;
  }
}

// Scans the rest of a string body that starts at `run` (just past the
// opening quote), from its first stop byte `p` on. With kDecode the decoded
// text is appended to `out`, and `as_written` is cleared unless the body is
// exactly what the writer would write for that text (no repairs, no bytes or
// escapes that it would write otherwise); without it only the syntax is
// checked. On kClosed `p` is just past the closing quote; on an error it is
// at the offending byte.
template <bool kDecode>
StringEnd ScanString(const char* run, const char*& p, const char* const end, std::string* out,
                     bool& as_written) {
  // NextStop: non-ASCII text comes in runs of bytes to check.
  for (;; p = NextStop<kDecode ? kStopWriteString : kStopSkipString>(p, end)) {
    if (p == end) return StringEnd::kTruncated;
    const char c = *p;
    if (c == '"') {
      if constexpr (kDecode) out->append(run, static_cast<size_t>(p - run));
      ++p;
      return StringEnd::kClosed;
    }
    if constexpr (kDecode) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        const size_t length = ValidSequenceLength(p, end);
        if (length != 0) {
          if (IsScriptLineEnd(p, length)) as_written = false;
          p += length;
        } else {
          out->append(run, static_cast<size_t>(p - run));
          out->append(kReplacementUtf8);
          run = ++p;
          as_written = false;
        }
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        as_written = false;
        ++p;
        continue;
      }
    }
    if (c != '\\') return StringEnd::kControlByte;
    if constexpr (kDecode) out->append(run, static_cast<size_t>(p - run));
    if (end - p < 2) {
      p = end;
      return StringEnd::kTruncated;
    }
    char decoded = 0;
    switch (p[1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': break;
      default:
        ++p;
        return StringEnd::kBadEscape;
    }
    if (decoded != 0) {
      if constexpr (kDecode) {
        out->push_back(decoded);
        if (decoded == '/') as_written = false;  // the writer leaves '/' alone
      }
      run = p += 2;
      continue;
    }
    const int32_t unit = EscapedCodeUnit(p, end);
    if (unit < 0) {
      p += 2;
      while (p < end && HexValue(*p) >= 0) ++p;
      return p == end ? StringEnd::kTruncated : StringEnd::kBadHex;
    }
    if constexpr (kDecode) {
      if (!IsWriterEscape(p, unit)) as_written = false;
    }
    p += 6;
    if constexpr (kDecode) {
      uint32_t cp = static_cast<uint32_t>(unit);
      if (unit >= 0xd800 && unit <= 0xdfff) {
        // Only a high surrogate directly followed by an escaped low one forms
        // a pair; otherwise this escape alone becomes U+FFFD and whatever
        // follows is decoded on its own.
        const int32_t next = unit <= 0xdbff ? EscapedCodeUnit(p, end) : -1;
        if (next >= 0xdc00 && next <= 0xdfff) {
          cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xd800) << 10) +
               (static_cast<uint32_t>(next) - 0xdc00);
          p += 6;
        } else {
          cp = 0xfffd;
        }
      }
      AppendUtf8(*out, cp);
    }
    run = p;
  }
}

}  // namespace

inline bool JsonReader::ParseStringBody(std::string* out, std::optional<std::string_view>* as_written) {
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  const char* const p = begin + pos_ + 1;  // past the opening quote
  const char* const stop =
      out != nullptr ? FindStop<kStopWriteString>(p, end) : FindStop<kStopSkipString>(p, end);
  if (stop != end && *stop == '"') [[likely]] {
    // Nothing to decode: one copy.
    if (out != nullptr) out->assign(p, static_cast<size_t>(stop - p));
    if (as_written != nullptr) *as_written = std::string_view(p, static_cast<size_t>(stop - p));
    pos_ = static_cast<size_t>(stop + 1 - begin);
    return true;
  }
  return ParseEscapedString(out, stop, as_written);
}

bool JsonReader::ParseEscapedString(std::string* out, const char* first_stop,
                                std::optional<std::string_view>* as_written) {
  const char* const begin = in_.data();
  const char* const end = begin + in_.size();
  const char* const body = begin + pos_ + 1;  // past the opening quote
  const char* p = first_stop;
  StringEnd result;
  bool written_form = true;
  if (out != nullptr) {
    out->clear();
    result = ScanString<true>(body, p, end, out, written_form);
  } else {
    result = ScanString<false>(body, p, end, nullptr, written_form);
  }
  if (as_written != nullptr && result == StringEnd::kClosed) {
    if (written_form) {
      *as_written = std::string_view(body, static_cast<size_t>(p - 1 - body));
    } else {
      as_written->reset();
    }
  }
  pos_ = static_cast<size_t>(p - begin);
  switch (result) {
    case StringEnd::kClosed: return true;
    case StringEnd::kTruncated: return FailAt("");
    case StringEnd::kControlByte: return FailAt("in string literal");
    case StringEnd::kBadEscape: return FailAt("in string escape code");
    case StringEnd::kBadHex: return FailAt("in \\u hexadecimal character escape");
  }
  return false;
}

bool JsonReader::ReadString(std::string& out) {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return FailWrongKind("string");
  return ParseStringBody(&out, nullptr);
}

bool JsonReader::ReadStringOrNull(std::string& out, std::optional<std::string_view>* as_written) {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ < in_.size() && in_[pos_] == '"') return ParseStringBody(&out, as_written);
  if (pos_ < in_.size() && in_[pos_] == 'n') return ExpectLiteral("null");
  return FailWrongKind("string");
}

bool JsonReader::ReadInt64OrNull(int64_t& out) {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ < in_.size() && in_[pos_] == 'n') return ExpectLiteral("null");
  return ReadInt64(out);
}

bool JsonReader::SkipNumber() {
  const char* data = in_.data();
  const size_t size = in_.size();
  size_t p = pos_;
  auto fail_at = [&](size_t at, std::string_view message) {
    pos_ = at;
    return FailAt(message);
  };
  if (p < size && data[p] == '-') ++p;
  if (p < size && data[p] == '0') {
    ++p;
  } else if (p < size && IsDigit(data[p])) {
    while (p < size && IsDigit(data[p])) ++p;
  } else {
    return fail_at(p, "in numeric literal");
  }
  if (p < size && data[p] == '.') {
    ++p;
    if (p >= size || !IsDigit(data[p])) return fail_at(p, "after decimal point in numeric literal");
    while (p < size && IsDigit(data[p])) ++p;
  }
  if (p < size && (data[p] == 'e' || data[p] == 'E')) {
    ++p;
    if (p < size && (data[p] == '+' || data[p] == '-')) ++p;
    if (p >= size || !IsDigit(data[p])) return fail_at(p, "in exponent of numeric literal");
    while (p < size && IsDigit(data[p])) ++p;
  }
  pos_ = p;
  return true;
}

bool JsonReader::ReadInt64(int64_t& out) {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ >= in_.size() || KindOf(in_[pos_]) != JsonKind::kNumber) return FailWrongKind("int64");
  const char* const data = in_.data();
  const size_t size = in_.size();
  const size_t start = pos_;
  const bool negative = data[start] == '-';
  const size_t first_digit = start + (negative ? 1 : 0);
  size_t i = first_digit;
  uint64_t magnitude = 0;  // wraps past 19 digits, which are rejected below
  if (i < size && data[i] == '0') {
    ++i;  // no leading zeros: a 0 is the whole integer part
  } else {
    for (; i < size && IsDigit(data[i]); ++i) magnitude = magnitude * 10 + static_cast<uint64_t>(data[i] - '0');
  }
  // A missing digit, or a fraction or exponent: check the whole number's
  // syntax first, so that malformed numbers get a syntax error.
  const bool fraction_or_exponent = i < size && (data[i] == '.' || data[i] == 'e' || data[i] == 'E');
  if (i == first_digit || fraction_or_exponent) {
    if (!SkipNumber()) return false;
    Fail("cannot read number with a fraction or exponent into int64 at offset " + std::to_string(start));
    return false;
  }
  // The grammar allows no leading zeros, so more than 19 digits is always
  // out of range, and 19 digits always fit an unsigned 64-bit value.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative value
  if (i - first_digit > 19 || magnitude > kMaxMagnitude - (negative ? 0 : 1)) {
    Fail("number out of int64 range at offset " + std::to_string(start));
    return false;
  }
  pos_ = i;
  // Conversion to a signed type wraps modulo 2^64, so 2^63 negated is INT64_MIN.
  out = static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
  return true;
}

bool JsonReader::Open(char bracket, std::string_view kind) {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ >= in_.size() || in_[pos_] != bracket) return FailWrongKind(kind);
  if (depth_ >= max_depth_) {
    Fail("exceeded max depth at offset " + std::to_string(pos_));
    return false;
  }
  ++depth_;
  ++pos_;
  first_in_container_ = true;
  return true;
}

bool JsonReader::BeginArray() { return Open('[', "array"); }

bool JsonReader::BeginObject() { return Open('{', "object"); }

void JsonReader::CloseContainer() {
  ++pos_;
  --depth_;
  // The enclosing container, if any, already holds this one as an element.
  first_in_container_ = false;
}

bool JsonReader::NextElement() {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ >= in_.size()) return FailAt("");
  const char c = in_[pos_];
  if (c == ']') {
    CloseContainer();
    return false;
  }
  if (first_in_container_) {
    first_in_container_ = false;
    return true;
  }
  if (c != ',') return FailAt("after array element");
  ++pos_;
  return true;
}

bool JsonReader::StartMember() {
  if (!ok()) return false;
  SkipWhitespace();
  if (pos_ >= in_.size()) return FailAt("");
  const char c = in_[pos_];
  if (c == '}') {
    CloseContainer();
    return false;
  }
  if (first_in_container_) {
    first_in_container_ = false;
  } else {
    if (c != ',') return FailAt("after object key:value pair");
    ++pos_;
    SkipWhitespace();
  }
  return true;
}

bool JsonReader::NextMember(std::string_view& key) { return StartMember() && ReadMemberName(&key); }

bool JsonReader::ReadMemberName(std::string_view* key) {
  SkipWhitespace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return FailAt("looking for beginning of object key string");
  if (key == nullptr) {
    if (!ParseStringBody(nullptr, nullptr)) return false;
  } else {
    const char* const begin = in_.data();
    const char* const end = begin + in_.size();
    const char* const name = begin + pos_ + 1;
    const char* const stop = FindStop<kStopReadString>(name, end);
    if (stop != end && *stop == '"') [[likely]] {
      // A plain name is used where it stands, without a copy.
      *key = std::string_view(name, static_cast<size_t>(stop - name));
      pos_ = static_cast<size_t>(stop + 1 - begin);
    } else {
      if (!ParseEscapedString(&key_, stop, nullptr)) return false;
      *key = key_;
    }
  }
  return ExpectColon();
}


bool JsonReader::SkipValue() {
  if (!ok()) return false;
  // Closing brackets of the containers opened inside this value, innermost
  // last. Iterating with this stack instead of recursing keeps deep input
  // from exhausting the C++ stack.
  std::string closers;
  for (;;) {
    // A value starts here.
    SkipWhitespace();
    if (pos_ >= in_.size()) return FailAt("");
    const char c = in_[pos_];
    bool ok_value = true;
    switch (c) {
      case '[':
      case '{': {
        if (static_cast<size_t>(depth_) + closers.size() >= static_cast<size_t>(max_depth_)) {
          Fail("exceeded max depth at offset " + std::to_string(pos_));
          return false;
        }
        const char closer = c == '[' ? ']' : '}';
        ++pos_;
        SkipWhitespace();
        if (pos_ < in_.size() && in_[pos_] == closer) {
          ++pos_;
          break;
        }
        closers.push_back(closer);
        if (c == '{' && !ReadMemberName(nullptr)) return false;
        continue;  // to the first element or member value
      }
      case '"': ok_value = ParseStringBody(nullptr, nullptr); break;
      case 't': ok_value = ExpectLiteral("true"); break;
      case 'f': ok_value = ExpectLiteral("false"); break;
      case 'n': ok_value = ExpectLiteral("null"); break;
      default:
        if (c != '-' && !IsDigit(c)) return FailAt("looking for beginning of value");
        ok_value = SkipNumber();
        break;
    }
    if (!ok_value) return false;
    // A value has ended: close the containers it completes, then move on to
    // the next element or member, if any.
    for (;;) {
      if (closers.empty()) return true;
      SkipWhitespace();
      if (pos_ >= in_.size()) return FailAt("");
      const char next = in_[pos_];
      if (next == closers.back()) {
        ++pos_;
        closers.pop_back();
        continue;
      }
      const bool in_object = closers.back() == '}';
      if (next != ',') return FailAt(in_object ? "after object key:value pair" : "after array element");
      ++pos_;
      if (in_object && !ReadMemberName(nullptr)) return false;
      break;
    }
  }
}

bool IsValidJsonDocument(std::string_view input) {
  JsonReader reader(input);
  return reader.SkipValue() && reader.Peek() == JsonKind::kEnd;
}

JsonErrorPlace PlaceOfJsonError(std::string_view error, size_t input_size) {
  constexpr std::string_view kAt = " at offset ";
  const size_t at = error.rfind(kAt);
  if (at == std::string_view::npos) return {error, input_size};
  size_t offset = 0;
  const std::string_view digits = error.substr(at + kAt.size());
  if (digits.empty()) return {error, input_size};
  for (char c : digits) {
    if (!IsDigit(c)) return {error, input_size};
    offset = offset * 10 + static_cast<size_t>(c - '0');
  }
  return {error.substr(0, at), std::min(offset, input_size)};
}

// ---- Member names ----

namespace {

// Whether `key` equals the ASCII `name` under Unicode simple case folding.
// Decoding `key` code point by code point, each must fold to the same letter
// as the corresponding byte of `name`. Apart from the ASCII letters themselves
// only two code points fold to ASCII: U+017F (long s) to 's' and U+212A
// (Kelvin sign) to 'k'. U+0130 (capital I with dot) has only a full and a
// Turkic folding, which simple folding does not use, and U+0131 (dotless i)
// has none. Any other non-ASCII code point therefore ends the match.
bool EqualFoldAscii(std::string_view key, std::string_view name) {
  // Every code point takes one to three bytes here.
  if (key.size() < name.size() || key.size() > 3 * name.size()) return false;
  size_t k = 0;
  for (char expected : name) {
    if (k >= key.size()) return false;
    const char lowered = LowerAscii(expected);
    const std::string_view rest = key.substr(k);
    if (static_cast<unsigned char>(rest[0]) < 0x80) {
      if (LowerAscii(rest[0]) != lowered) return false;
      k += 1;
    } else if (lowered == 's' && rest.starts_with("\xc5\xbf")) {
      k += 2;
    } else if (lowered == 'k' && rest.starts_with("\xe2\x84\xaa")) {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// Byte equality of two texts of length `n`, for the short texts that member
// names are: a few word loads instead of a call to memcmp.
inline bool EqualBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (LoadWord<uint64_t>(a + i) != LoadWord<uint64_t>(b + i)) return false;
    }
    return LoadWord<uint64_t>(a + n - 8) == LoadWord<uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return LoadWord<uint32_t>(a) == LoadWord<uint32_t>(b) &&
           LoadWord<uint32_t>(a + n - 4) == LoadWord<uint32_t>(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

int MatchJsonField(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == key.size() && EqualBytes(names[i].data(), key.data(), key.size())) {
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldAscii(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

bool JsonReader::NextField(std::span<const std::string_view> names, size_t hint, int& field) {
  if (!StartMember()) return false;
  if (hint < names.size() && pos_ < in_.size() && in_[pos_] == '"') {
    // The expected name, exactly: no need to scan it or look it up.
    const std::string_view name = names[hint];
    const char* const p = in_.data() + pos_ + 1;
    if (in_.size() - pos_ - 1 > name.size() && EqualBytes(p, name.data(), name.size()) &&
        p[name.size()] == '"') {
      pos_ += name.size() + 2;
      field = static_cast<int>(hint);
      return ExpectColon();
    }
  }
  std::string_view key;
  if (!ReadMemberName(&key)) return false;
  field = MatchJsonField(key, names);
  return true;
}

// ---- Writing ----

namespace {

// The writers below put their output straight into the string's buffer
// through a pointer instead of calling append for every small piece. The
// string is grown ahead of the writes and trimmed to the text once done; the
// spare room past the text (kSlack) lets fixed-size stores, such as an escape
// padded to 8 bytes or a run of 32 spaces, reach past what is kept.
constexpr size_t kSlack = 64;
constexpr size_t kMaxGrowStep = 64 * 1024;

[[gnu::noinline]] void Grow(std::string& out, size_t used, size_t n) {
  // Grows with what is already there, so that small texts stay small; the
  // new bytes are zeroed once here and then overwritten.
  out.resize(used + n + kSlack + std::clamp<size_t>(used, 256, kMaxGrowStep));
}

// Where to write `n` more bytes after the first `used` bytes of `out`;
// writing up to kSlack bytes further is allowed too.
inline char* Room(std::string& out, size_t used, size_t n) {
  if (out.size() - used < n + kSlack) Grow(out, used, n);
  return out.data() + used;
}

// Copies `n` bytes with a few fixed-size moves instead of a call to memcpy
// for the short texts that most are.
inline void CopyBytes(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    if (n > 64) {
      std::memcpy(dst, src, n);
      return;
    }
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// The escaped form of each ASCII byte that cannot be written as it is,
// padded to 8 bytes so that it is copied with one store.
struct Escape {
  char text[8];
  size_t size;
};

constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    Escape& e = table[c];
    const char* shorthand = nullptr;
    switch (c) {
      case '"': shorthand = "\\\""; break;
      case '\\': shorthand = "\\\\"; break;
      case '\b': shorthand = "\\b"; break;
      case '\f': shorthand = "\\f"; break;
      case '\n': shorthand = "\\n"; break;
      case '\r': shorthand = "\\r"; break;
      case '\t': shorthand = "\\t"; break;
      default: break;
    }
    if (shorthand != nullptr) {
      e.text[0] = shorthand[0];
      e.text[1] = shorthand[1];
      e.size = 2;
    } else {
      const char six[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      for (int i = 0; i < 6; ++i) e.text[i] = six[i];
      e.size = 6;
    }
  }
  return table;
}();

constexpr char kEscapedFffd[8] = "\\ufffd";
constexpr char kEscaped2028[8] = "\\u2028";
constexpr char kEscaped2029[8] = "\\u2029";

// WriteQuoted for a text with a byte to look at in `stop`: an escape, or a
// non-ASCII byte to check.
[[gnu::noinline]] void WriteQuotedSlowly(std::string& out, size_t& used, std::string_view text,
                                         const char* stop) {
  const char* p = stop;
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // start of the bytes not yet copied
  Room(out, used, 1)[0] = '"';
  ++used;
  // NextStop: non-ASCII text comes in runs of bytes to check.
  for (; p != end; p = NextStop<kStopWriteString>(p, end)) {
    const auto c = static_cast<unsigned char>(*p);
    const char* escape;
    size_t escape_size = 6;
    size_t consumed = 1;
    if (c < 0x80) {
      escape = kEscapes[c].text;
      escape_size = kEscapes[c].size;
    } else {
      const size_t length = ValidSequenceLength(p, end);
      if (IsScriptLineEnd(p, length)) {
        escape = p[2] == '\xa8' ? kEscaped2028 : kEscaped2029;
        consumed = 3;
      } else if (length != 0) {
        p += length;
        continue;
      } else {
        escape = kEscapedFffd;
      }
    }
    const size_t plain = static_cast<size_t>(p - run);
    char* d = Room(out, used, plain + 8);
    CopyBytes(d, run, plain);
    std::memcpy(d + plain, escape, 8);
    used += plain + escape_size;
    run = p += consumed;
  }
  const size_t plain = static_cast<size_t>(end - run);
  char* d = Room(out, used, plain + 1);
  CopyBytes(d, run, plain);
  d[plain] = '"';
  used += plain + 1;
}

// Writes `body` between quotes as it is, advancing `used`.
inline void WriteQuotedAsIs(std::string& out, size_t& used, std::string_view body) {
  char* d = Room(out, used, body.size() + 2);
  d[0] = '"';
  CopyBytes(d + 1, body.data(), body.size());
  d[body.size() + 1] = '"';
  used += body.size() + 2;
}

// Writes `text` quoted and escaped after the first `used` bytes of `out`,
// advancing `used`.
inline void WriteQuoted(std::string& out, size_t& used, std::string_view text) {
  const char* const end = text.data() + text.size();
  const char* const stop = FindStop<kStopWriteString>(text.data(), end);
  if (stop != end) return WriteQuotedSlowly(out, used, text, stop);
  // Most texts are plain ASCII: copy them in one go.
  WriteQuotedAsIs(out, used, text);
}

// Writes a line feed and `depth` spaces at `d`; returns the end.
inline char* WriteLineBreak(char* d, size_t depth) {
  static constexpr char kSpaces[32] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  *d++ = '\n';
  if (depth <= sizeof kSpaces) {
    std::memcpy(d, kSpaces, sizeof kSpaces);  // the slack takes the excess
  } else {
    std::memset(d, ' ', depth);
  }
  return d + depth;
}

void WriteInt(std::string& out, size_t& used, int64_t value) {
  char* d = Room(out, used, 20);
  used += static_cast<size_t>(std::to_chars(d, d + 20, value).ptr - d);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  size_t used = out.size();
  WriteQuoted(out, used, text);
  out.resize(used);
}

void AppendJsonInt(std::string& out, int64_t value) {
  size_t used = out.size();
  WriteInt(out, used, value);
  out.resize(used);
}

JsonWriter::JsonWriter(std::string& out, bool indented) : out_(out), indented_(indented), used_(out.size()) {}

JsonWriter::~JsonWriter() {
  // Drops the spare room of a value that was left unfinished.
  if (depth_ != 0) out_.resize(used_);
}

inline void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) {
    // Between top-level values `out_` holds just the text, and the caller
    // may have added to it.
    used_ = out_.size();
    return;
  }
  char* d = Room(out_, used_, 2 + depth_);
  char* const start = d;
  if (!first_in_container_) *d++ = ',';
  first_in_container_ = false;
  if (indented_) d = WriteLineBreak(d, depth_);
  used_ += static_cast<size_t>(d - start);
}

void JsonWriter::AfterValue() {
  if (depth_ == 0) out_.resize(used_);
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  Room(out_, used_, 1)[0] = bracket;
  ++used_;
  ++depth_;
  first_in_container_ = true;
}

void JsonWriter::Close(char bracket) {
  // An empty container stays on one line: "[]" or "{}". Otherwise the
  // bracket goes on a line of its own at the enclosing level.
  const bool own_line = indented_ && !first_in_container_;
  --depth_;
  char* d = Room(out_, used_, 2 + depth_);
  if (own_line) d = WriteLineBreak(d, depth_);
  *d++ = bracket;
  used_ = static_cast<size_t>(d - out_.data());
  first_in_container_ = false;
  AfterValue();
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  WriteQuoted(out_, used_, name);
  AfterKey();
}

void JsonWriter::PlainKey(std::string_view name) {
  // BeforeValue, the quoted name and AfterKey with one reservation: a name
  // is always inside an object and never follows another name.
  char* d = Room(out_, used_, 2 + depth_ + name.size() + 4);
  char* const start = d;
  if (!first_in_container_) *d++ = ',';
  first_in_container_ = false;
  if (indented_) d = WriteLineBreak(d, depth_);
  *d++ = '"';
  CopyBytes(d, name.data(), name.size());
  d += name.size();
  d[0] = '"';
  d[1] = ':';
  d[2] = ' ';
  d += indented_ ? 3 : 2;
  used_ += static_cast<size_t>(d - start);
  after_key_ = true;
}

inline void JsonWriter::AfterKey() {
  char* d = Room(out_, used_, 2);
  d[0] = ':';
  d[1] = ' ';
  used_ += indented_ ? 2 : 1;
  after_key_ = true;
}

void JsonWriter::StringAsWritten(std::string_view body) {
  BeforeValue();
  WriteQuotedAsIs(out_, used_, body);
  AfterValue();
}

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  WriteQuoted(out_, used_, value);
  AfterValue();
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  WriteInt(out_, used_, value);
  AfterValue();
}

void JsonWriter::Null() {
  BeforeValue();
  std::memcpy(Room(out_, used_, 4), "null", 4);
  used_ += 4;
  AfterValue();
}

}  // namespace base
