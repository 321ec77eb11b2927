#pragma once
// A streaming JSON reader and writer with no document tree: callers pull
// values straight into their own structs, and push values straight into one
// output buffer.
//
// Reading rules: only the first value of the input is taken; white space is
// space, tab, line feed and carriage return; a byte-order mark is an error;
// invalid UTF-8 inside a string, and an unpaired \u surrogate escape, become
// U+FFFD (one per offending byte or escape); nesting deeper than the reader's
// limit fails cleanly instead of exhausting the stack.
//
// Writing rules: strings are escaped HTML-safe (\u003c \u003e \u0026, \u2028
// \u2029), control characters use \b \f \n \r \t or \u00xx (lower-case hex),
// every byte that is not part of valid UTF-8 is written as \ufffd; the
// solidus, DEL and all other non-ASCII characters are written unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The kind of the next value, as seen from its first byte.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

class JsonReader {
 public:
  static constexpr int kDefaultMaxDepth = 10000;

  // `input` must outlive the reader.
  explicit JsonReader(std::string_view input, int max_depth = kDefaultMaxDepth);

  // Skips white space and classifies the next value. kEnd at the end of the
  // input, kInvalid for any byte that cannot start a value.
  JsonKind Peek();

  // Consumes a `null` literal if one comes next and returns true; otherwise
  // consumes nothing and returns false.
  bool ConsumeNull();

  // Reads a string value into `out` (replacing its content). Fails, setting
  // the error, when the next value is not a string or is malformed.
  bool ReadString(std::string& out);

  // ReadString, except that `null` is consumed and leaves `out` as it is.
  // For a string, `*as_written` (when given) is set to the string's body as
  // it stands in the input when that is exactly what JsonWriter::String would
  // write for the decoded text, so that JsonWriter::StringAsWritten may copy it;
  // otherwise it is reset. The view points into the input.
  bool ReadStringOrNull(std::string& out, std::optional<std::string_view>* as_written = nullptr);

  // Reads an integer that fits a signed 64-bit value. A fraction, an
  // exponent, an out-of-range number or a value of another kind fails.
  bool ReadInt64(int64_t& out);
  // ReadInt64, except that `null` is consumed and leaves `out` as it is.
  bool ReadInt64OrNull(int64_t& out);

  // Consumes `[`. Fails when the next value is not an array.
  bool BeginArray();
  // Call after BeginArray and after each element: returns true when another
  // element follows (consuming the comma), false at `]` (consuming it) or on
  // error (check ok()).
  bool NextElement();

  // Consumes `{`. Fails when the next value is not an object.
  bool BeginObject();
  // Call after BeginObject and after each member's value: reads the next
  // member name into `key` and consumes the colon, returning true; returns
  // false at `}` (consuming it) or on error (check ok()). `key` views the
  // input, or the reader's decoded copy of a name with escapes or invalid
  // UTF-8; it stays valid until the next member name is read.
  bool NextMember(std::string_view& key);
  // NextMember for a caller that only needs to know which of `names` the
  // member selects: `field` is set to MatchJsonField(name, names). A name equal
  // to names[hint] is recognised without being scanned, so a caller that
  // expects members in a known order passes the one it expects next.
  bool NextField(std::span<const std::string_view> names, size_t hint, int& field);

  // Consumes one complete value of any kind, checking its syntax.
  bool SkipValue();

  // Records a failure (for example a value of the wrong kind found by the
  // caller). The first failure wins; later calls keep it.
  void Fail(std::string_view message);

  bool ok() const { return error_.empty(); }
  // Empty when ok().
  const std::string& error() const { return error_; }
  // Byte offset of the next unread byte.
  size_t position() const { return pos_; }

 private:
  // Parses the string whose opening quote is at pos_; decodes it into `out`
  // unless `out` is null, in which case only its syntax is checked.
  bool ParseStringBody(std::string* out, std::optional<std::string_view>* as_written);
  // ParseStringBody for strings with escapes, non-ASCII text or errors,
  // from the first byte that needs a closer look.
  bool ParseEscapedString(std::string* out, const char* first_stop,
                          std::optional<std::string_view>* as_written);
  // Checks for `}` (consumed; false) or the comma before a member that is
  // not the first; leaves pos_ at the member name.
  bool StartMember();
  bool ExpectColon();
  // Skips white space, then the quoted name of a member and its colon; sets
  // `key` to the name unless it is null.
  bool ReadMemberName(std::string_view* key);
  bool SkipNumber();
  bool ExpectLiteral(std::string_view literal);
  void SkipWhitespace();
  bool Open(char bracket, std::string_view kind);
  void CloseContainer();
  // Record a syntax error at pos_ (or the end of the input); return false.
  bool FailAt(std::string_view context);
  bool FailWrongKind(std::string_view wanted);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  std::string error_;
  std::string key_;  // the last member name that needed decoding
  // Whether the innermost open container has not yet given an element or
  // member. One flag is enough: once a nested container closes, its parent
  // has an element.
  bool first_in_container_ = false;
};

// True when `input` holds exactly one JSON value, optionally surrounded by
// white space. Used to check documents as a whole.
bool IsValidJsonDocument(std::string_view input);

// Where a JsonReader's error (the text of error()) lies in its input: the error
// without its closing " at offset N", and N; an error that names no offset
// (the input ended too soon) lies at `input_size`.
struct JsonErrorPlace {
  std::string_view what;
  size_t offset;
};
JsonErrorPlace PlaceOfJsonError(std::string_view error, size_t input_size);

// Index in `names` of the field that member name `key` selects: an exact
// match is preferred, otherwise a match under Unicode simple case folding
// (so "Subject", "SUBJECT" and "\u017Fubject" select "subject"). -1 when none
// matches. `names` must be ASCII.
int MatchJsonField(std::string_view key, std::span<const std::string_view> names);

// Appends `text` as a quoted, escaped JSON string. `text` must not point
// into `out`, which may be reallocated while it is read.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the decimal form of `value`.
void AppendJsonInt(std::string& out, int64_t value);

// Pushes values into `out`, placing commas, colons and (in the indented form)
// line breaks itself. The indented form puts one element or member per line,
// indented by one space per level, with ": " after member names; empty arrays
// and objects stay "[]" and "{}". The compact form has no white space at all.
// The writer never adds a final line feed.
//
// While a top-level value is being written, `out` may hold spare bytes past
// the text (the writer fills the buffer through a pointer); once that value
// is complete `out` holds exactly the text, and the caller may append to it
// before writing the next value. Do not touch `out` in between, nor pass
// texts that point into it.
class JsonWriter {
 public:
  JsonWriter(std::string& out, bool indented);
  // Trims `out` to the text if a value was left unfinished.
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the member's value must follow.
  void Key(std::string_view name);
  // Key for a name that needs no escaping (ASCII letters, digits, '_'):
  // written as it is, without a scan.
  void PlainKey(std::string_view name);
  void String(std::string_view value);
  // String for a text already in its written form (see
  // JsonReader::ReadStringOrNull): `body` is copied between quotes, unscanned.
  void StringAsWritten(std::string_view body);
  void Int(int64_t value);
  void Null();

  // Whether a container is open: a value is still being written.
  bool open() const { return depth_ != 0; }

 private:
  // Writes the comma and line break that come before a value or name.
  void BeforeValue();
  // Trims `out_` to the text once a top-level value is complete.
  void AfterValue();
  // Writes the colon (and space) after a member name.
  void AfterKey();
  void Open(char bracket);
  void Close(char bracket);

  std::string& out_;
  bool indented_;
  bool after_key_ = false;
  // Length of the text in `out_`, which may be longer while a value is open.
  size_t used_;
  size_t depth_ = 0;
  // Whether the innermost open container is still empty.
  bool first_in_container_ = false;
};

}  // namespace base
