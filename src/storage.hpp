#pragma once
// The study log record, the data file that holds every record, the lock that
// orders access to it, and the two queries over a list of records.

#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status.hpp"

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

// Records in file order. Absent (a file holding `null`) is distinct from
// empty (a file holding `[]`).
using LogList = std::optional<std::vector<StudyLog>>;

// The summary of a log list.
struct SkillResponse {
  int64_t Count = 0;
  int64_t TotalDurationMin = 0;      // exact sum, held at the int64 bounds
  std::vector<std::string> Subjects;  // distinct, non-empty, byte order
  LogList Logs;
};

// ---- JSON forms ----

// Decodes the first JSON value of `input` (an array of objects or nulls, or
// null) into `logs`. Anything after that value is ignored.
Status DecodeLogs(std::string_view input, LogList* logs);

// Decodes the first JSON value of `input` (an object or null) into `log`,
// which keeps the fields the input does not set. On success `*consumed` is
// the offset just past that value.
Status DecodeStudyLog(std::string_view input, StudyLog* log, size_t* consumed);

// Appends `logs` in the data file's indented form, with a final line feed.
void EncodeLogsIndented(const LogList& logs, std::string& out);

// Appends `logs` in compact form, with a final line feed.
void EncodeLogsCompact(const LogList& logs, std::string& out);

// Appends `skill` in compact form, with a final line feed.
void EncodeSkill(const SkillResponse& skill, std::string& out);

// ---- The data file ----

// Reads and decodes the whole file. Takes no lock: callers hold the lock,
// shared or exclusive. Errors: "failed to open %s:%w",
// "failed decode the %s:%w".
Status ReadLogs(const std::string& filename, LogList* logs);

// ReadLogs under the shared lock (held while the file is read; the bytes
// are decoded after it is released).
Status ReadLogsSafe(const std::string& filename, LogList* logs);

// Appends what EncodeLogsCompact(FilterLogsBySubject(logs, subject)) would
// for the file's records, reading the file as ReadLogsSafe does but decoding
// one record at a time instead of building the list. Errors as ReadLogs; on
// failure `out` is unchanged.
Status ReadLogsListing(const std::string& filename, std::string_view subject, std::string& out);

// Appends what EncodeSkill(BuildSkill(logs)) would for the file's records,
// made in one pass like ReadLogsListing. Errors as ReadLogs; on failure `out`
// is unchanged.
Status ReadSkillSummary(const std::string& filename, std::string& out);

// Replaces the file's content with `logs` through "<filename>.tmp", flushed
// to stable storage before it is renamed over the file. Takes no lock:
// callers hold the lock exclusively. On failure the file is unchanged.
Status WriteLogs(const std::string& filename, const LogList& logs);

// Appends `newlog` under the exclusive lock: read, append, write; then makes
// the rename durable by flushing the directory, outside the lock. Returns
// only once the entry is on stable storage. On failure the file is
// unchanged.
Status AppendLog(const std::string& filename, const StudyLog& newlog);

// True while an append waits for the lock or holds it: a read that starts
// now will probably wait for a rewrite and a flush to finish.
bool AppendInProgress();

// ---- The lock ----

// A reader-writer lock in which a waiting writer holds off readers that
// arrive after it.
class WriterPreferringLock {
 public:
  WriterPreferringLock();
  ~WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rwlock_;
};

// The process-wide lock of the data file.
WriterPreferringLock& mu();

// ---- Queries ----

// The records whose Subject equals `subject` byte for byte, in order; empty
// when none matches. An absent list or an empty subject returns `logs`
// unchanged. Takes the list by value so callers can hand it over without a
// copy.
LogList FilterLogsBySubject(LogList logs, std::string_view subject);

// The exact sum of every record's Duration, held at the int64 bounds when
// it lies beyond them (never wrapping around, whatever the order).
int64_t TotalDuration(const LogList& logs);

// Count, total minutes, sorted distinct subjects, and the list itself.
SkillResponse BuildSkill(LogList logs);
