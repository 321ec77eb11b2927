#pragma once
// The study log record and its JSON forms: the data file's indented list,
// the compact listing and summary made from a file's bytes in one pass, and
// the file's bytes with records added.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

namespace diary {

using base::Status;

// One period of study. Field order is the member order of the JSON form.
struct StudyLog {
  std::string Date;
  std::string Subject;
  std::string Theme;
  int64_t Duration = 0;
  std::string Challenge;  // omitted from JSON when empty
  int64_t ChallengeLevel = 0;

  bool operator==(const StudyLog&) const = default;
};

// The largest data file that is read or written. Far above a lifetime's
// diary (20,000 entries take 3.6 MB; this holds some 370,000), and low
// enough that the copies a request makes of it (the bytes read, a reply or
// the rewrite) fit a small machine's memory.
constexpr size_t kMaxDataFileBytes = size_t{64} << 20;

// Records in file order. Absent (a file holding `null`) is distinct from
// empty (a file holding `[]`).
using LogList = std::optional<std::vector<StudyLog>>;

// Decodes the first JSON value of `input` (an array of objects or nulls, or
// null) into `logs`. Anything after that value is ignored. On failure
// (Corruption, with the reader's error) `logs` is absent.
Status DecodeLogs(std::string_view input, LogList* logs);

// Decodes the first JSON value of `input` (an object or null) into `log`,
// which keeps the fields the input does not set. On success `*consumed` is
// the offset just past that value. Fails with Corruption.
Status DecodeStudyLog(std::string_view input, StudyLog* log, size_t* consumed);

// Appends `logs` in the data file's indented form, with a final line feed.
void EncodeLogsIndented(const LogList& logs, std::string& out);

// Appends `logs` in compact form, with a final line feed.
void EncodeLogsCompact(const LogList& logs, std::string& out);

// Appends `log` in compact form, as it stands in a compact list (no line
// feed): {"date":..,"subject":..,"theme":..,"duration":..,["challenge":..,]
// "challenge_level":..}.
void EncodeStudyLogCompact(const StudyLog& log, std::string& out);

// The exact sum of every record's Duration, held at the int64 bounds when
// it lies beyond them (never wrapping around, whatever the order).
int64_t TotalDuration(const LogList& logs);

// ---- One pass over a data file's bytes ----
//
// These decode one record at a time instead of building the list, and give
// byte for byte what decoding the list and encoding it would. Each fails as
// DecodeLogs would on `file`, leaving `out` as it was.

// Appends the compact form of the records of `file` whose Subject equals
// `subject` byte for byte (every record when it is empty), with a final
// line feed: what EncodeLogsCompact gives for the filtered list. An absent
// list stays absent.
Status EncodeListing(std::string_view file, std::string_view subject, std::string& out);

// Appends the compact summary of `file`, with a final line feed:
// {"count":..,"total_duration_min":..,"subjects":[..],"logs":..}, where the
// subjects are the distinct non-empty ones in byte order and the total is
// TotalDuration's.
Status EncodeSummary(std::string_view file, std::string& out);

// Appends the indented form of `file`'s records followed by `added`, as
// EncodeLogsIndented would write the decoded list with them pushed back;
// an absent list becomes a list. Texts are copied as they stand in `file`
// where that is how they would be written.
Status EncodeWithAdded(std::string_view file, const std::vector<const StudyLog*>& added, std::string& out);

// The bytes that appending `log` adds to what EncodeWithAdded writes,
// whatever the records before it (none included).
size_t AddedSize(const StudyLog& log);

}  // namespace diary
