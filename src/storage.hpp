#pragma once
// The study log record, the data file that holds every record, the lock that
// orders access to it, and the two queries over a list of records.

#include <pthread.h>

#include <cstdint>
#include <memory>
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

// ---- Replies kept for reuse ----
//
// A GET reply is a function of input bytes and the request: the listing of
// the data file's bytes and the subject, the summary of the data file's
// bytes, the page of those and the template's. Every request takes the data
// file's bytes (under the shared lock) as it would anyway; when a reply was
// already made from bytes equal to those, it is sent again instead of
// decoding and encoding the same bytes once more. Equal bytes give an equal
// reply, so reuse is exact whatever changed the file and however (an edit in
// place within the same second, a rename over it, a clock set back): no
// size, time stamp or inode is trusted. The bytes are read from the file
// again whenever its FileWatch saw a change or cannot tell (see
// file_watch.hpp); otherwise they are the very bytes read last, and then
// comparing is comparing two pointers. Failures are never kept, so a file
// that cannot be read or decoded fails exactly as it would without the
// replies kept.

// A finished reply body, shared read-only by the requests that send it.
using SharedReply = std::shared_ptr<const std::string>;

// A buffer borrowed for one request. Buffers are kept between requests, so
// that steady traffic on a large file does not map and fault in fresh pages
// every time; how many are kept follows the number of cores, not of threads,
// so idle threads hold none.
class PooledBuffer {
 public:
  PooledBuffer();
  // The text is kept, not cleared: a file read into a buffer of its size
  // again then needs no zero filling of the buffer first.
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  // Holds what an earlier borrower left: clear it before appending.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The data file's bytes as one request took them.
class DataFileBytes {
 public:
  // The whole file's bytes under the shared lock, as ReadLogsSafe reads
  // them, read again only when the file may have changed since the last
  // read. Errors as ReadLogs.
  Status Read(const std::string& filename);

  // The bytes read; empty until a Read succeeds.
  std::string_view bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }

  // The reply kept for `route` and `variant` (what else the reply depends
  // on: a subject, a template's bytes) that was made from data-file bytes
  // equal to bytes(), or null. Never waits for the data file's lock, nor for
  // another reader: it copies a pointer under a shared lock and compares
  // bytes after releasing it.
  SharedReply FindReply(std::string_view route, std::string_view variant) const;

  // Keeps `reply`, made from bytes() for `route` and `variant`, for later
  // requests that read the same bytes. Does nothing when an append has
  // rewritten the file since Read, when the reply is too large to keep, or
  // while another request is keeping one. Never waits.
  void KeepReply(std::string_view route, std::string_view variant, SharedReply reply) const;

 private:
  std::shared_ptr<const std::string> bytes_;  // shared with the file's snapshot
  uint64_t generation_ = 0;  // appends done before Read
};

// The compact listing (see ReadLogsListing) as a shared reply, reused when
// the file's bytes are those an earlier listing of `subject` was made from.
// Errors as ReadLogs.
Status ReadLogsListingReply(const std::string& filename, std::string_view subject, SharedReply* out);

// The summary (see ReadSkillSummary) as a shared reply, reused like
// ReadLogsListingReply's. Errors as ReadLogs.
Status ReadSkillSummaryReply(const std::string& filename, SharedReply* out);

// Drops every reply kept, so that their memory is given back.
void ForgetKeptReplies();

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
