#pragma once
// Corrections of single entries of the data file: replacing one, removing
// one, inserting one at a place. A correction names its entry by position
// and by a hash of the diary as its sender read it: every entry, in file
// order, of the list it saw. It applies only while the diary still begins
// with exactly those entries, so it can never land on another entry than
// the one its sender saw, not even on an identical twin moved into that
// place (a hash of the entries up to it alone cannot tell the twins apart
// once the first is gone), while entries appended since, which follow
// those, never stand in its way. Any other change to the diary meanwhile
// makes it stale.
//
// The hash of the first `count` entries of a list is the SHA-256, written
// as 64 lower-case hexadecimal digits, of the concatenation, for each of
// those entries in file order, of its compact JSON form (exactly the bytes
// GET /api/logs writes for it inside its list: members date, subject,
// theme, duration, challenge only when not empty, challenge_level; no white
// space; texts escaped as the service escapes them, "<", ">", "&", U+2028
// and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029) followed by one
// line feed, taken as UTF-8 bytes. The hash of no entries is that of no
// bytes, e3b0c442...b855.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"
#include "study_log.hpp"

namespace diary {

using base::Status;

enum class CorrectionOp {
  kReplace,  // the entry at `position` becomes `entry`
  kRemove,   // the entry at `position` goes
  kInsert,   // `entry` goes in at `position`, before the entry there (at the end when it is the list's length)
};

// One correction as its sender means it: `seen_count` entries were in the
// diary it read, whose hash was `seen_hash`; `position` lies among them (at
// most `seen_count` for an insertion).
struct Correction {
  CorrectionOp op = CorrectionOp::kRemove;
  size_t position = 0;
  size_t seen_count = 0;
  std::string seen_hash;
  StudyLog entry;  // the new entry (replace, insert)
};

// "replace", "remove", "insert".
std::string_view CorrectionOpName(CorrectionOp op);

// The hash (see the top of this file) of the first `count` entries of
// `logs`, which must hold at least that many; an absent list has none.
std::string EntriesHash(const LogList& logs, size_t count);

// Applies `c` to `logs` when the list still begins with the entries its
// sender saw; otherwise changes nothing and returns false (the list is
// shorter than what was seen, or an entry of it differs). The entry
// replaced or removed goes to `*taken`. An insertion into an absent list
// makes it a list. `c.position` must lie among the entries seen.
bool ApplyCorrection(const Correction& c, LogList* logs, std::optional<StudyLog>* taken);

// What a correction of the data file came to.
struct CorrectionResult {
  bool applied = false;  // false: stale, nothing written
  // On failure: whether it was the data file that could not be read (or
  // held no diary), rather than a step that writes.
  bool read_failed = false;
  // The diary after the correction, or as it is when it was stale, in the
  // compact form GET /api/logs writes, with its final line feed.
  std::string listing;
};

// The corrections log of the data file at `data_path`: the same name with
// ".corrections.jsonl" in place of a final ".json" (studylog.json gives
// studylog.corrections.jsonl), beside it.
std::string CorrectionsLogPath(const std::string& data_path);

// Applies `c` to the data file at `data_path`, under its DataFileLock, the
// lock the service and studylog-edit take around their rewrites. Does not
// check `c.entry`: callers check a new entry by the rules of a new one.
// When the correction applies, first appends one line to the corrections
// log (see CorrectionsLogPath), flushed to stable storage:
//   {"time":<time>,"op":"replace","position":N,"removed":{..},"added":{..}}
// ("removed" for a replacement and a removal, "added" for a replacement and
// an insertion; entries in their compact form), then replaces the data file
// with the corrected list in the service's indented form, through a
// temporary file flushed and renamed, the folder flushed, keeping the
// file's owner and mode. Errors (nothing written): those of reading the
// data file (NotFound, IOError), Corruption when it holds no diary,
// InvalidArgument when the corrected diary would pass kMaxDataFileBytes,
// and those of the lock, the corrections log and the replacement; a failure of
// the replacement after the log line was written leaves that line, whose
// correction was not made.
Status CorrectDataFile(const std::string& data_path, const Correction& c, std::string_view time,
                       CorrectionResult* result);

}  // namespace diary
