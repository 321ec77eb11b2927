#include "storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "durable_file.hpp"
#include "file_watch.hpp"
#include "json.hpp"

namespace {

// ---- JSON form of a record ----

// Member names in field order; the index is the field.
constexpr std::string_view kMemberNames[] = {
    "date", "subject", "theme", "duration", "challenge", "challenge_level"};
enum Member { kDate, kSubject, kTheme, kDuration, kChallenge, kChallengeLevel };

// The texts of a record in their written form, as they stand in the input,
// for those whose form there is exactly what writing them would give (see
// json::Reader::ReadStringOrNull): those are copied instead of escaped again.
struct WrittenForms {
  std::optional<std::string_view> text[kChallenge + 1];  // by Member

  // The forms of a record whose texts are all empty.
  void Reset() {
    for (std::optional<std::string_view>& form : text) form = std::string_view();
  }
};

// Reads a text member; `null` leaves the field, and its form, as they are.
bool ReadTextMember(json::Reader& r, std::string& field, Member member, WrittenForms* forms) {
  return r.ReadStringOrNull(field, forms != nullptr ? &forms->text[member] : nullptr);
}

// Reads one record (an object, or null which changes nothing) into `log`.
// `null` leaves a field as it is: its zero value, or what an earlier member
// of the same record put there. `forms`, when given, is kept up to date for
// the texts read.
bool ReadStudyLog(json::Reader& r, StudyLog& log, WrittenForms* forms = nullptr) {
  if (r.ConsumeNull()) return true;
  if (!r.BeginObject()) return false;
  // Records are written with their members in field order.
  size_t expected = 0;
  int field = -1;
  while (r.NextField(kMemberNames, expected, field)) {
    bool ok = false;
    switch (field) {
      case kDate: ok = ReadTextMember(r, log.Date, kDate, forms); break;
      case kSubject: ok = ReadTextMember(r, log.Subject, kSubject, forms); break;
      case kTheme: ok = ReadTextMember(r, log.Theme, kTheme, forms); break;
      case kDuration: ok = r.ReadInt64OrNull(log.Duration); break;
      case kChallenge: ok = ReadTextMember(r, log.Challenge, kChallenge, forms); break;
      case kChallengeLevel: ok = r.ReadInt64OrNull(log.ChallengeLevel); break;
      default: ok = r.SkipValue(); break;
    }
    if (!ok) return false;
    expected = static_cast<size_t>(field + 1);
  }
  return r.ok();
}

// Decodes the first JSON value of `input`: null, or an array of records.
// `begin(absent)` learns which, before any record; each element is read into
// the record `next()` returns and then handed to `done` with the written
// forms of its texts, tracked in `forms` when given. Anything after the
// value is ignored.
template <typename Begin, typename Next, typename Done>
Status DecodeEach(std::string_view input, WrittenForms* forms, Begin begin, Next next, Done done) {
  json::Reader r(input);
  if (r.ConsumeNull()) {
    begin(true);
    return Status::OK();
  }
  if (!r.BeginArray()) return Status::Error(r.error());
  begin(false);
  while (r.NextElement()) {
    StudyLog& log = next();
    if (!ReadStudyLog(r, log, forms)) return Status::Error(r.error());
    done(log, forms);
  }
  if (!r.ok()) return Status::Error(r.error());
  return Status::OK();
}

// Gives `log` its zero values, keeping the capacity of its texts.
void Clear(StudyLog& log) {
  log.Date.clear();
  log.Subject.clear();
  log.Theme.clear();
  log.Duration = 0;
  log.Challenge.clear();
  log.ChallengeLevel = 0;
}

// Calls `visit(log, forms)` with each record of `input` in turn, decoded
// into one record that is reused from one to the next, so that no list is
// built; `begin` as in DecodeEach.
template <typename Begin, typename Visit>
Status VisitEach(std::string_view input, Begin begin, Visit visit) {
  StudyLog log;
  WrittenForms forms;
  return DecodeEach(
      input, &forms, begin,
      [&]() -> StudyLog& {
        Clear(log);
        forms.Reset();
        return log;
      },
      visit);
}

void WriteText(json::Writer& w, Member member, const std::string& text, const WrittenForms* forms) {
  w.PlainKey(kMemberNames[member]);
  if (forms != nullptr && forms->text[member]) {
    w.StringAsWritten(*forms->text[member]);
  } else {
    w.String(text);
  }
}

// Writes `log`; the texts whose written form `forms` holds are copied.
void WriteStudyLog(json::Writer& w, const StudyLog& log, const WrittenForms* forms = nullptr) {
  w.BeginObject();
  WriteText(w, kDate, log.Date, forms);
  WriteText(w, kSubject, log.Subject, forms);
  WriteText(w, kTheme, log.Theme, forms);
  w.PlainKey(kMemberNames[kDuration]);
  w.Int(log.Duration);
  if (!log.Challenge.empty()) WriteText(w, kChallenge, log.Challenge, forms);
  w.PlainKey(kMemberNames[kChallengeLevel]);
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

// The compact summary up to its list, which the caller appends, followed by
// "}": {"count":..,"total_duration_min":..,"subjects":[..],"logs":
template <typename Subjects>
void AppendSkillHead(std::string& out, int64_t count, int64_t total, const Subjects& subjects) {
  out.append(R"({"count":)");
  json::AppendInt(out, count);
  out.append(R"(,"total_duration_min":)");
  json::AppendInt(out, total);
  out.append(R"(,"subjects":[)");
  bool first = true;
  for (const std::string& subject : subjects) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, subject);
  }
  out.append(R"(],"logs":)");
}

// A sum of minutes that is exact whatever the order of its terms: 128 bits
// hold any sum of fewer than 2^64 int64 values. Only the result is held at
// the int64 bounds; holding every partial sum would make it depend on the
// order of the entries.
class MinuteSum {
 public:
  void Add(int64_t minutes) { sum_ += minutes; }
  int64_t Clamped() const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    return sum_ > kMax ? kMax : sum_ < kMin ? kMin : static_cast<int64_t>(sum_);
  }

 private:
  __extension__ __int128 sum_ = 0;
};

// ---- Files ----

// Reads the whole of an open file into `out` with as few reads as its size
// allows. Returns 0 or an errno value.
int ReadWholeFile(int fd, std::string& out) {
  struct stat st;
  size_t expected = 0;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) expected = static_cast<size_t>(st.st_size);
  // One byte more than the size: a regular file's read returns less than
  // asked only at its end, so an unchanged file takes a single read.
  out.resize(expected + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2 + 4096);
    const size_t asked = out.size() - used;
    ssize_t n = read(fd, out.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (regular && static_cast<size_t>(n) < asked) break;
  }
  out.resize(used);
  return 0;
}

}  // namespace

// ---- JSON forms ----

Status DecodeLogs(std::string_view input, LogList* logs) {
  logs->reset();
  std::vector<StudyLog> list;
  bool absent = false;
  Status s = DecodeEach(
      input, nullptr,
      [&](bool null_value) {
        absent = null_value;
        // Records of a data file take at least this many bytes each;
        // reserving for them avoids most reallocations of a large list.
        if (!null_value) list.reserve(input.size() / 128);
      },
      [&]() -> StudyLog& { return list.emplace_back(); }, [](const StudyLog&, const WrittenForms*) {});
  if (s.ok() && !absent) *logs = std::move(list);
  return s;
}

Status DecodeStudyLog(std::string_view input, StudyLog* log, size_t* consumed) {
  json::Reader r(input);
  if (!ReadStudyLog(r, *log)) return Status::Error(r.error());
  *consumed = r.position();
  return Status::OK();
}

void EncodeLogsIndented(const LogList& logs, std::string& out) { Encode(logs, true, out); }

void EncodeLogsCompact(const LogList& logs, std::string& out) { Encode(logs, false, out); }

void EncodeSkill(const SkillResponse& skill, std::string& out) {
  out.reserve(out.size() + EstimateEncodedSize(skill.Logs) + 64 * skill.Subjects.size());
  AppendSkillHead(out, skill.Count, skill.TotalDurationMin, skill.Subjects);
  {
    json::Writer w(out, false);
    WriteLogList(w, skill.Logs);
  }
  out.append("}\n");
}

// ---- The data file ----

namespace {

// Reads the whole data file into `content`. Errors as ReadLogs.
Status ReadDataFile(const std::string& filename, std::string& content) {
  // O_NONBLOCK: a named pipe put in the file's place must fail the read, not
  // wait for a writer while holding the lock. It changes nothing for a
  // regular file.
  int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::Wrap("failed to open " + filename + ":", OsError("open", filename, errno));
  int err = ReadWholeFile(fd, content);
  close(fd);
  if (err != 0) return Status::Wrap("failed decode the " + filename + ":", OsError("read", filename, err));
  return Status::OK();
}

const size_t kPooledBuffersKept = 2 * std::max(1u, std::thread::hardware_concurrency());
std::mutex pooled_buffers_mu;
// Never destroyed: requests may still run while the process exits.
std::vector<std::string>* const pooled_buffers = new std::vector<std::string>;  // guarded by pooled_buffers_mu

// The file's bytes, read under the shared lock into `buffer`. Decoding them
// needs no lock: they are a snapshot.
Status ReadDataFileShared(const std::string& filename, std::string& buffer) {
  mu().lock_shared();
  Status s = ReadDataFile(filename, buffer);
  mu().unlock_shared();
  return s;
}

Status DecodeFailure(const std::string& filename, const Status& cause) {
  return Status::Wrap("failed decode the " + filename + ":", cause);
}

// Reads the file with `read` (with or without the shared lock) and decodes
// it; errors as ReadLogs.
Status ReadAndDecode(const std::string& filename, LogList* logs,
                     Status (*read)(const std::string&, std::string&)) {
  logs->reset();
  PooledBuffer buffer;
  Status s = read(filename, buffer.text());
  if (!s.ok()) return s;
  Status decoded = DecodeLogs(buffer.text(), logs);
  if (!decoded.ok()) return DecodeFailure(filename, decoded);
  return Status::OK();
}

// Appends the compact listing of the records in `content` to `out`: null,
// or the list of the records that `keep` accepts (it sees every record, in
// order). On failure `out` is left as it was.
template <typename Keep>
Status EncodeListing(std::string_view content, std::string& out, Keep keep) {
  const size_t start = out.size();
  // The compact form is rarely longer than the indented file.
  out.reserve(start + content.size() + 64);
  Status s;
  {
    json::Writer w(out, false);
    s = VisitEach(
        content,
        [&](bool absent) {
          if (absent) {
            w.Null();
          } else {
            w.BeginArray();
          }
        },
        [&](const StudyLog& log, const WrittenForms* forms) {
          if (keep(log)) WriteStudyLog(w, log, forms);
        });
    if (s.ok() && w.open()) w.EndArray();
  }
  if (!s.ok()) out.resize(start);
  return s;
}

}  // namespace

PooledBuffer::PooledBuffer() {
  std::lock_guard lock(pooled_buffers_mu);
  if (!pooled_buffers->empty()) {
    text_ = std::move(pooled_buffers->back());
    pooled_buffers->pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  std::lock_guard lock(pooled_buffers_mu);
  if (pooled_buffers->size() < kPooledBuffersKept) pooled_buffers->push_back(std::move(text_));
}

Status ReadLogs(const std::string& filename, LogList* logs) {
  return ReadAndDecode(filename, logs, ReadDataFile);
}

Status ReadLogsSafe(const std::string& filename, LogList* logs) {
  return ReadAndDecode(filename, logs, ReadDataFileShared);
}

namespace {

// Appends the compact listing of the records in `content` whose Subject is
// `subject` (all of them when it is empty), and a line feed. On failure
// `out` is left as it was.
Status EncodeSubjectListing(std::string_view content, std::string_view subject, std::string& out) {
  Status s = EncodeListing(content, out, [&](const StudyLog& log) {
    return subject.empty() || log.Subject == subject;
  });
  if (!s.ok()) return s;
  out.push_back('\n');
  return Status::OK();
}

// Appends the compact summary of the records in `content`, and a line feed.
// On failure `out` is left as it was.
Status EncodeSummary(std::string_view content, std::string& out) {
  // The list comes last in the summary but is encoded while the counts are
  // taken, so it goes to a buffer of its own first.
  PooledBuffer listing_buffer;
  std::string& listing = listing_buffer.text();
  listing.clear();
  int64_t count = 0;
  MinuteSum total;
  std::set<std::string, std::less<>> subjects;
  std::string_view last;  // entries often repeat the previous subject
  Status s = EncodeListing(content, listing, [&](const StudyLog& log) {
    ++count;
    total.Add(log.Duration);
    if (!log.Subject.empty() && log.Subject != last) last = *subjects.insert(log.Subject).first;
    return true;
  });
  if (!s.ok()) return s;
  out.reserve(out.size() + listing.size() + 128);
  AppendSkillHead(out, count, total.Clamped(), subjects);
  out.append(listing);
  out.append("}\n");
  return Status::OK();
}

// Reads the file under the shared lock and appends what `encode` makes of
// its bytes. Errors as ReadLogs.
template <typename Encode>
Status ReadAndEncode(const std::string& filename, std::string& out, Encode encode) {
  DataFileBytes data;
  Status s = data.Read(filename);
  if (!s.ok()) return s;
  s = encode(data.bytes(), out);
  if (!s.ok()) return DecodeFailure(filename, s);
  return Status::OK();
}

// ReadAndEncode into a shared reply, reusing the one kept for `route` and
// `variant` when it was made from the same bytes.
template <typename Encode>
Status ReadAndEncodeShared(const std::string& filename, std::string_view route,
                           std::string_view variant, SharedReply* out, Encode encode) {
  DataFileBytes data;
  Status s = data.Read(filename);
  if (!s.ok()) return s;
  *out = data.FindReply(route, variant);
  if (*out) return Status::OK();
  auto reply = std::make_shared<std::string>();
  s = encode(data.bytes(), *reply);
  if (!s.ok()) return DecodeFailure(filename, s);
  data.KeepReply(route, variant, reply);
  *out = std::move(reply);
  return Status::OK();
}

constexpr std::string_view kListingRoute = "listing";
constexpr std::string_view kSummaryRoute = "summary";

}  // namespace

Status ReadLogsListing(const std::string& filename, std::string_view subject, std::string& out) {
  return ReadAndEncode(filename, out, [&](std::string_view content, std::string& into) {
    return EncodeSubjectListing(content, subject, into);
  });
}

Status ReadSkillSummary(const std::string& filename, std::string& out) {
  return ReadAndEncode(filename, out, EncodeSummary);
}

Status ReadLogsListingReply(const std::string& filename, std::string_view subject, SharedReply* out) {
  return ReadAndEncodeShared(filename, kListingRoute, subject, out,
                             [&](std::string_view content, std::string& into) {
                               return EncodeSubjectListing(content, subject, into);
                             });
}

Status ReadSkillSummaryReply(const std::string& filename, SharedReply* out) {
  return ReadAndEncodeShared(filename, kSummaryRoute, {}, out, EncodeSummary);
}

// ---- Replies kept for reuse ----

namespace {

// At most this many replies are kept, newest first: a few subjects of the
// listing beside the summary and the page.
constexpr size_t kMaxKeptReplies = 8;
// Beyond the data file's bytes, the replies and their variants take at most
// twice the file's size and this much more, so that the memory kept follows
// the diary's size and small diaries still keep their page.
constexpr size_t kKeptBytesOverFileSize = 256 * 1024;

struct KeptReply {
  std::string route;
  std::string variant;
  SharedReply reply;

  size_t size() const { return route.size() + variant.size() + reply->size(); }
};

// What is kept, never changed once published: a new reply publishes a new
// set, so a reader goes on using the one it took while others replace it.
struct KeptReplies {
  // The data-file bytes every reply here was made from; shared with the
  // next set while the bytes stay the same.
  std::shared_ptr<const std::string> data;
  std::vector<KeptReply> replies;  // newest first
};

// The set kept now, replaced whole. A reader only copies the pointer under
// the shared lock and compares bytes after releasing it, so readers never
// hold one another up; a writer holds the lock just for a pointer swap.
struct KeptRepliesSlot {
  WriterPreferringLock lock;
  std::shared_ptr<const KeptReplies> current;  // guarded by lock
};

KeptRepliesSlot& Kept() {
  // Never destroyed: requests may still run while the process exits.
  static KeptRepliesSlot* slot = new KeptRepliesSlot;
  return *slot;
}

std::shared_ptr<const KeptReplies> LoadKept() {
  KeptRepliesSlot& slot = Kept();
  slot.lock.lock_shared();
  std::shared_ptr<const KeptReplies> kept = slot.current;
  slot.lock.unlock_shared();
  return kept;
}

// Puts `next` in place if the set is still `expected`; the set replaced is
// freed after the lock is released.
bool ReplaceKept(const std::shared_ptr<const KeptReplies>& expected, std::shared_ptr<const KeptReplies> next) {
  KeptRepliesSlot& slot = Kept();
  slot.lock.lock();
  const bool replaced = slot.current == expected;
  if (replaced) slot.current.swap(next);
  slot.lock.unlock();
  return replaced;
}

// Appends that rewrote a data file; read under the shared lock with the
// bytes, bumped under the exclusive lock with the rewrite. A reply made
// from bytes read before an append is not kept after it.
std::atomic<uint64_t> rewrites_done{0};

// Set while a request makes a new set of replies to keep.
std::atomic<bool> keeping{false};

// The snapshot of the data file served last; another file name gets a
// snapshot of its own.
std::shared_ptr<FileSnapshot> DataFileSnapshot(const std::string& filename) {
  static std::mutex slot_mu;
  // Never destroyed: requests may still run while the process exits.
  static auto* slot = new std::shared_ptr<FileSnapshot>;  // guarded by slot_mu
  std::lock_guard lock(slot_mu);
  if (!*slot || (*slot)->path() != filename) {
    *slot = std::make_shared<FileSnapshot>(filename, [](const std::string& path, std::string* content) {
      return ReadDataFile(path, *content);
    });
  }
  return *slot;
}

// The bytes are compared whole, unless they are the very bytes kept: equal
// bytes are the only proof that a reply is the one decoding them again
// would give.
bool SameBytes(const std::shared_ptr<const std::string>& kept,
               const std::shared_ptr<const std::string>& read) {
  return kept == read || *kept == *read;
}

}  // namespace

Status DataFileBytes::Read(const std::string& filename) {
  const std::shared_ptr<FileSnapshot> snapshot = DataFileSnapshot(filename);
  uint64_t version = 0;
  mu().lock_shared();
  generation_ = rewrites_done.load(std::memory_order_relaxed);
  Status s = snapshot->Read(&bytes_, &version);
  mu().unlock_shared();
  return s;
}

SharedReply DataFileBytes::FindReply(std::string_view route, std::string_view variant) const {
  const std::shared_ptr<const KeptReplies> kept = LoadKept();
  if (!kept || !bytes_ || !SameBytes(kept->data, bytes_)) return nullptr;
  for (const KeptReply& r : kept->replies) {
    if (r.route == route && r.variant == variant) return r.reply;
  }
  return nullptr;
}

void DataFileBytes::KeepReply(std::string_view route, std::string_view variant, SharedReply reply) const {
  if (!bytes_) return;
  const size_t limit = 2 * bytes().size() + kKeptBytesOverFileSize;
  if (route.size() + variant.size() + reply->size() > limit) return;
  // One request at a time makes a new set. When the file changes under
  // many readers, the others go without keeping theirs rather than each
  // holding one more copy of the file's bytes meanwhile.
  if (keeping.exchange(true, std::memory_order_acquire)) return;
  struct Done {
    ~Done() { keeping.store(false, std::memory_order_release); }
  } done;
  KeptReply added{std::string(route), std::string(variant), std::move(reply)};
  std::shared_ptr<const KeptReplies> current = LoadKept();
  for (;;) {
    // Bytes read before an append are stale now; keeping their replies
    // would only push out those of the current file.
    if (generation_ != rewrites_done.load(std::memory_order_acquire)) return;
    auto next = std::make_shared<KeptReplies>();
    next->replies.push_back(added);
    size_t used = added.size();
    if (current && SameBytes(current->data, bytes_)) {
      next->data = current->data;
      for (const KeptReply& r : current->replies) {
        if (r.route == route && r.variant == variant) continue;
        if (next->replies.size() == kMaxKeptReplies || used + r.size() > limit) break;
        used += r.size();
        next->replies.push_back(r);
      }
    } else {
      next->data = bytes_;
    }
    if (ReplaceKept(current, std::move(next))) return;
    current = LoadKept();
  }
}

void ForgetKeptReplies() {
  std::shared_ptr<const KeptReplies> current = LoadKept();
  while (current && !ReplaceKept(current, nullptr)) current = LoadKept();
}

Status WriteLogs(const std::string& filename, const LogList& logs) {
  std::string content;
  EncodeLogsIndented(logs, content);
  return ReplaceFileDurably(filename, content);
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
  // Another program replacing the file (an editor, say) waits for the
  // rename, and this waits for its.
  DataFileLock file_lock(filename);
  if (!file_lock.status().ok()) return file_lock.status();
  FileReplacement replacement(filename);
  {
    std::lock_guard lock(mu());
    // What ReadLogs, push_back and WriteLogs would do, in one pass: the
    // records in the file are written out again as they are decoded, without
    // building the list, and the new ones follow. A null file starts a list.
    PooledBuffer content_buffer;
    const std::string& content = content_buffer.text();
    Status s = ReadDataFile(filename, content_buffer.text());
    if (!s.ok()) return s;
    PooledBuffer rewritten_buffer;
    std::string& rewritten = rewritten_buffer.text();
    rewritten.clear();
    rewritten.reserve(content.size() + 256 * batch.size() + 64);
    {
      json::Writer w(rewritten, true);
      s = VisitEach(content, [&](bool) { w.BeginArray(); },
                    [&](const StudyLog& log, const WrittenForms* forms) { WriteStudyLog(w, log, forms); });
      if (!s.ok()) return DecodeFailure(filename, s);
      for (const StudyLog* log : batch) WriteStudyLog(w, *log);
      w.EndArray();
    }
    rewritten.push_back('\n');
    s = replacement.Write(rewritten);
    if (!s.ok()) return s;
    s = replacement.Rename();
    if (!s.ok()) return s;
    // The replies kept were made from the bytes just replaced: give back
    // their memory now rather than when the next read misses.
    rewrites_done.fetch_add(1, std::memory_order_release);
    ForgetKeptReplies();
  }
  // Readers may already see the new file; only the acknowledgement has to
  // wait until its rename is on disk, so the directory is flushed outside
  // the lock.
  replacement.SyncDirectory();
  return Status::OK();
}

std::atomic<int> appends_in_progress{0};

}  // namespace

bool AppendInProgress() { return appends_in_progress.load(std::memory_order_relaxed) > 0; }

Status AppendLog(const std::string& filename, const StudyLog& newlog) {
  appends_in_progress.fetch_add(1, std::memory_order_relaxed);
  struct Done {
    ~Done() { appends_in_progress.fetch_sub(1, std::memory_order_relaxed); }
  } done;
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

int64_t TotalDuration(const LogList& logs) {
  MinuteSum total;
  if (logs) {
    for (const StudyLog& log : *logs) total.Add(log.Duration);
  }
  return total.Clamped();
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
