#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "json.hpp"

namespace {

// ---- JSON form of a record ----

// Member names in field order; the index is the field.
constexpr std::string_view kMemberNames[] = {
    "date", "subject", "theme", "duration", "challenge", "challenge_level"};
enum Member { kDate, kSubject, kTheme, kDuration, kChallenge, kChallengeLevel };

// `null` leaves a field as it is: its zero value, or what an earlier member
// of the same record put there.
bool ReadTextMember(json::Reader& r, std::string& field) {
  return r.ConsumeNull() || r.ReadString(field);
}

bool ReadIntMember(json::Reader& r, int64_t& field) {
  return r.ConsumeNull() || r.ReadInt64(field);
}

// Reads one record (an object, or null which changes nothing) into `log`.
// `key` is scratch space reused across records.
bool ReadStudyLog(json::Reader& r, StudyLog& log, std::string& key) {
  if (r.ConsumeNull()) return true;
  if (!r.BeginObject()) return false;
  while (r.NextMember(key)) {
    bool ok = false;
    switch (json::MatchField(key, kMemberNames)) {
      case kDate: ok = ReadTextMember(r, log.Date); break;
      case kSubject: ok = ReadTextMember(r, log.Subject); break;
      case kTheme: ok = ReadTextMember(r, log.Theme); break;
      case kDuration: ok = ReadIntMember(r, log.Duration); break;
      case kChallenge: ok = ReadTextMember(r, log.Challenge); break;
      case kChallengeLevel: ok = ReadIntMember(r, log.ChallengeLevel); break;
      default: ok = r.SkipValue(); break;
    }
    if (!ok) return false;
  }
  return r.ok();
}

void WriteStudyLog(json::Writer& w, const StudyLog& log) {
  w.BeginObject();
  w.Key(kMemberNames[kDate]);
  w.String(log.Date);
  w.Key(kMemberNames[kSubject]);
  w.String(log.Subject);
  w.Key(kMemberNames[kTheme]);
  w.String(log.Theme);
  w.Key(kMemberNames[kDuration]);
  w.Int(log.Duration);
  if (!log.Challenge.empty()) {
    w.Key(kMemberNames[kChallenge]);
    w.String(log.Challenge);
  }
  w.Key(kMemberNames[kChallengeLevel]);
  w.Int(log.ChallengeLevel);
  w.EndObject();
}

void WriteLogList(json::Writer& w, const LogList& logs) {
  if (!logs) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const StudyLog& log : *logs) WriteStudyLog(w, log);
  w.EndArray();
}

// A close upper estimate of the encoded size, so that encoding appends into
// one allocation: texts may grow when escaped, numbers take at most 20 bytes,
// and names, quotes and indentation of one record take about 110.
size_t EstimateEncodedSize(const LogList& logs) {
  if (!logs) return 8;
  size_t size = 8;
  for (const StudyLog& log : *logs) {
    size_t text = log.Date.size() + log.Subject.size() + log.Theme.size() + log.Challenge.size();
    size += text + text / 8 + 160;
  }
  return size;
}

void Encode(const LogList& logs, bool indented, std::string& out) {
  out.reserve(out.size() + EstimateEncodedSize(logs));
  json::Writer w(out, indented);
  WriteLogList(w, logs);
  out.push_back('\n');
}

// ---- Files ----

Status OsError(std::string_view what, const std::string& path, int err) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += std::generic_category().message(err);
  return Status::Error(std::move(message));
}

// Reads the whole of an open file into `out` with as few reads as its size
// allows. Returns 0 or an errno value.
int ReadWholeFile(int fd, std::string& out) {
  struct stat st;
  size_t expected = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) expected = static_cast<size_t>(st.st_size);
  // One byte more than the size, so that an unchanged file ends in one read
  // followed by the read that reports its end.
  out.resize(expected + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2 + 4096);
    ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return 0;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes a completed rename durable. The new content is already in place, so
// a failure here is not reported: the caller must not retry an entry that
// was stored.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

// ---- JSON forms ----

Status DecodeLogs(std::string_view input, LogList* logs) {
  logs->reset();
  json::Reader r(input);
  if (r.ConsumeNull()) return Status::OK();
  if (!r.BeginArray()) return Status::Error(r.error());
  std::vector<StudyLog> list;
  // Records of a data file take at least this many bytes each; reserving
  // for them avoids most of the reallocations of a large list.
  list.reserve(input.size() / 128);
  std::string key;
  while (r.NextElement()) {
    if (!ReadStudyLog(r, list.emplace_back(), key)) return Status::Error(r.error());
  }
  if (!r.ok()) return Status::Error(r.error());
  *logs = std::move(list);
  return Status::OK();
}

Status DecodeStudyLog(std::string_view input, StudyLog* log, size_t* consumed) {
  json::Reader r(input);
  std::string key;
  if (!ReadStudyLog(r, *log, key)) return Status::Error(r.error());
  *consumed = r.position();
  return Status::OK();
}

void EncodeLogsIndented(const LogList& logs, std::string& out) { Encode(logs, true, out); }

void EncodeLogsCompact(const LogList& logs, std::string& out) { Encode(logs, false, out); }

void EncodeSkill(const SkillResponse& skill, std::string& out) {
  out.reserve(out.size() + EstimateEncodedSize(skill.Logs) + 64 * skill.Subjects.size());
  json::Writer w(out, false);
  w.BeginObject();
  w.Key("count");
  w.Int(skill.Count);
  w.Key("total_duration_min");
  w.Int(skill.TotalDurationMin);
  w.Key("subjects");
  w.BeginArray();
  for (const std::string& subject : skill.Subjects) w.String(subject);
  w.EndArray();
  w.Key("logs");
  WriteLogList(w, skill.Logs);
  w.EndObject();
  out.push_back('\n');
}

// ---- The data file ----

Status ReadLogs(const std::string& filename, LogList* logs) {
  logs->reset();
  // O_NONBLOCK: a named pipe put in the file's place must fail the read, not
  // wait for a writer while holding the lock. It changes nothing for a
  // regular file.
  int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::Wrap("failed to open " + filename + ":", OsError("open", filename, errno));
  // Each thread keeps its read buffer, so that steady traffic on a large
  // file does not map and fault in fresh pages on every request.
  thread_local std::string buffer;
  int err = ReadWholeFile(fd, buffer);
  close(fd);
  if (err != 0) return Status::Wrap("failed decode the " + filename + ":", OsError("read", filename, err));
  Status decoded = DecodeLogs(buffer, logs);
  if (!decoded.ok()) return Status::Wrap("failed decode the " + filename + ":", decoded);
  return Status::OK();
}

Status ReadLogsSafe(const std::string& filename, LogList* logs) {
  mu().lock_shared();
  Status s = ReadLogs(filename, logs);
  mu().unlock_shared();
  return s;
}

Status WriteLogs(const std::string& filename, const LogList& logs) {
  const std::string tmp = filename + ".tmp";
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Wrap("failed create the " + filename + ":", OsError("open", tmp, errno));

  std::string content;
  EncodeLogsIndented(logs, content);
  // The entry is acknowledged only once it is on stable storage, so the
  // temporary file is flushed before it replaces the data file.
  int err = WriteAll(fd, content);
  const char* failed_step = "write";
  if (err == 0 && fsync(fd) != 0) {
    err = errno;
    failed_step = "sync";
  }
  if (err != 0) {
    close(fd);
    if (unlink(tmp.c_str()) != 0) {
      return Status::Wrap("failed remove the " + tmp + ": ", OsError("remove", tmp, errno));
    }
    return Status::Wrap("failed encode the " + filename + ": ", OsError(failed_step, tmp, err));
  }
  if (close(fd) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return Status::Wrap("failed close the " + tmp + ": ", OsError("close", tmp, err));
  }
  if (rename(tmp.c_str(), filename.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return Status::Wrap("failed rename the " + tmp + " to " + filename + ": ",
                        OsError("rename", tmp, err));
  }
  return Status::OK();
}

namespace {

// Appends wait here in arrival order. The one at the front writes for every
// queued append of the same file in one rewrite and one flush, then wakes
// them with the shared result; this keeps the flush from capping appends at
// one per disk round trip.
struct PendingAppend {
  PendingAppend(const std::string& f, const StudyLog& l) : filename(f), log(l) {}
  const std::string& filename;
  const StudyLog& log;
  Status status;
  bool done = false;
  std::condition_variable woken;
};

std::mutex append_queue_mu;
std::deque<PendingAppend*> append_queue;  // guarded by append_queue_mu

// Holds the exclusive lock across the read, the append and the rewrite, so
// that a reader sees the file before or after the whole batch.
Status AppendBatch(const std::string& filename, const std::vector<const StudyLog*>& batch) {
  {
    std::lock_guard lock(mu());
    LogList logs;
    Status s = ReadLogs(filename, &logs);
    if (!s.ok()) return s;
    if (!logs) logs.emplace();
    logs->reserve(logs->size() + batch.size());
    for (const StudyLog* log : batch) logs->push_back(*log);
    s = WriteLogs(filename, logs);
    if (!s.ok()) return s;
  }
  // Readers may already see the new file; only the acknowledgement has to
  // wait until its rename is on disk, so the directory is flushed outside
  // the lock.
  SyncDirectoryOf(filename);
  return Status::OK();
}

}  // namespace

Status AppendLog(const std::string& filename, const StudyLog& newlog) {
  PendingAppend self(filename, newlog);
  std::unique_lock queue_lock(append_queue_mu);
  append_queue.push_back(&self);
  while (!self.done && append_queue.front() != &self) self.woken.wait(queue_lock);
  if (self.done) return self.status;

  // At the front: take every queued append of this file, up to the first of
  // another file, so that entries land in the order they arrived.
  std::vector<const StudyLog*> batch;
  for (PendingAppend* p : append_queue) {
    if (p->filename != filename) break;
    batch.push_back(&p->log);
  }
  queue_lock.unlock();
  const Status status = AppendBatch(filename, batch);
  queue_lock.lock();

  for (size_t i = 0; i < batch.size(); ++i) {
    PendingAppend* p = append_queue.front();
    append_queue.pop_front();
    if (p == &self) continue;
    p->status = status;
    p->done = true;
    p->woken.notify_one();
  }
  if (!append_queue.empty()) append_queue.front()->woken.notify_one();
  return status;
}

// ---- The lock ----

WriterPreferringLock::WriterPreferringLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default (and PTHREAD_RWLOCK_PREFER_WRITER_NP, which behaves the
  // same) lets new readers overtake a waiting writer; this kind does not.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringLock::~WriterPreferringLock() { pthread_rwlock_destroy(&rwlock_); }

void WriterPreferringLock::lock() { pthread_rwlock_wrlock(&rwlock_); }
void WriterPreferringLock::unlock() { pthread_rwlock_unlock(&rwlock_); }
void WriterPreferringLock::lock_shared() { pthread_rwlock_rdlock(&rwlock_); }
void WriterPreferringLock::unlock_shared() { pthread_rwlock_unlock(&rwlock_); }

WriterPreferringLock& mu() {
  // Never destroyed: requests may still run while the process exits.
  static WriterPreferringLock* lock = new WriterPreferringLock();
  return *lock;
}

// ---- Queries ----

LogList FilterLogsBySubject(LogList logs, std::string_view subject) {
  if (!logs || subject.empty()) return logs;
  std::vector<StudyLog> matching;
  matching.reserve(logs->size());
  for (StudyLog& log : *logs) {
    if (log.Subject == subject) matching.push_back(std::move(log));
  }
  return matching;
}

namespace {

int64_t SaturatingAdd(int64_t total, int64_t value) {
  int64_t sum;
  if (!__builtin_add_overflow(total, value, &sum)) return sum;
  return value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t TotalDuration(const LogList& logs) {
  int64_t total = 0;
  if (logs) {
    for (const StudyLog& log : *logs) total = SaturatingAdd(total, log.Duration);
  }
  return total;
}

SkillResponse BuildSkill(LogList logs) {
  SkillResponse skill;
  skill.TotalDurationMin = TotalDuration(logs);
  if (logs) {
    std::unordered_set<std::string_view> seen;
    std::string_view last;  // entries often repeat the previous subject
    for (const StudyLog& log : *logs) {
      if (log.Subject.empty() || log.Subject == last) continue;
      last = log.Subject;
      seen.insert(last);
    }
    skill.Count = static_cast<int64_t>(logs->size());
    skill.Subjects.assign(seen.begin(), seen.end());
    std::sort(skill.Subjects.begin(), skill.Subjects.end());
  }
  skill.Logs = std::move(logs);
  return skill;
}
