#include "study_log.hpp"

#include <limits>
#include <set>

#include "json.hpp"
#include "pooled_buffer.hpp"

namespace diary {

using base::PooledBuffer;
using base::Status;

namespace {

// ---- JSON form of a record ----

// Member names in field order; the index is the field.
constexpr std::string_view kMemberNames[] = {
    "date", "subject", "theme", "duration", "challenge", "challenge_level"};
enum Member { kDate, kSubject, kTheme, kDuration, kChallenge, kChallengeLevel };

// The texts of a record in their written form, as they stand in the input,
// for those whose form there is exactly what writing them would give (see
// base::JsonReader::ReadStringOrNull): those are copied instead of escaped again.
struct WrittenForms {
  std::optional<std::string_view> text[kChallenge + 1];  // by Member

  // The forms of a record whose texts are all empty.
  void Reset() {
    for (std::optional<std::string_view>& form : text) form = std::string_view();
  }
};

// Reads a text member; `null` leaves the field, and its form, as they are.
bool ReadTextMember(base::JsonReader& r, std::string& field, Member member, WrittenForms* forms) {
  return r.ReadStringOrNull(field, forms != nullptr ? &forms->text[member] : nullptr);
}

// Reads one record (an object, or null which changes nothing) into `log`.
// `null` leaves a field as it is: its zero value, or what an earlier member
// of the same record put there. `forms`, when given, is kept up to date for
// the texts read.
bool ReadStudyLog(base::JsonReader& r, StudyLog& log, WrittenForms* forms = nullptr) {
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
  base::JsonReader r(input);
  if (r.ConsumeNull()) {
    begin(true);
    return Status::OK();
  }
  if (!r.BeginArray()) return Status::Corruption(r.error());
  begin(false);
  while (r.NextElement()) {
    StudyLog& log = next();
    if (!ReadStudyLog(r, log, forms)) return Status::Corruption(r.error());
    done(log, forms);
  }
  if (!r.ok()) return Status::Corruption(r.error());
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

void WriteText(base::JsonWriter& w, Member member, const std::string& text, const WrittenForms* forms) {
  w.PlainKey(kMemberNames[member]);
  if (forms != nullptr && forms->text[member]) {
    w.StringAsWritten(*forms->text[member]);
  } else {
    w.String(text);
  }
}

// Writes `log`; the texts whose written form `forms` holds are copied.
void WriteStudyLog(base::JsonWriter& w, const StudyLog& log, const WrittenForms* forms = nullptr) {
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

void WriteLogList(base::JsonWriter& w, const LogList& logs) {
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
  base::JsonWriter w(out, indented);
  WriteLogList(w, logs);
  out.push_back('\n');
}

// The compact summary up to its list, which the caller appends, followed by
// "}": {"count":..,"total_duration_min":..,"subjects":[..],"logs":
template <typename Subjects>
void AppendSkillHead(std::string& out, int64_t count, int64_t total, const Subjects& subjects) {
  out.append(R"({"count":)");
  base::AppendJsonInt(out, count);
  out.append(R"(,"total_duration_min":)");
  base::AppendJsonInt(out, total);
  out.append(R"(,"subjects":[)");
  bool first = true;
  for (const std::string& subject : subjects) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendJsonString(out, subject);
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

// Appends the compact listing of the records in `content` to `out`: null,
// or the list of the records that `keep` accepts (it sees every record, in
// order). On failure `out` is left as it was.
template <typename Keep>
Status EncodeKept(std::string_view content, std::string& out, Keep keep) {
  const size_t start = out.size();
  // The compact form is rarely longer than the indented file.
  out.reserve(start + content.size() + 64);
  Status s;
  {
    base::JsonWriter w(out, false);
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
  base::JsonReader r(input);
  if (!ReadStudyLog(r, *log)) return Status::Corruption(r.error());
  *consumed = r.position();
  return Status::OK();
}

void EncodeLogsIndented(const LogList& logs, std::string& out) { Encode(logs, true, out); }

void EncodeLogsCompact(const LogList& logs, std::string& out) { Encode(logs, false, out); }

void EncodeStudyLogCompact(const StudyLog& log, std::string& out) {
  base::JsonWriter w(out, false);
  WriteStudyLog(w, log);
}

// Appends the compact listing of the records in `content` whose Subject is
// `subject` (all of them when it is empty), and a line feed. On failure
// `out` is left as it was.
Status EncodeListing(std::string_view file, std::string_view subject, std::string& out) {
  Status s = EncodeKept(file, out, [&](const StudyLog& log) {
    return subject.empty() || log.Subject == subject;
  });
  if (!s.ok()) return s;
  out.push_back('\n');
  return Status::OK();
}

// Appends the compact summary of the records in `content`, and a line feed.
// On failure `out` is left as it was.
Status EncodeSummary(std::string_view file, std::string& out) {
  // The list comes last in the summary but is encoded while the counts are
  // taken, so it goes to a buffer of its own first.
  PooledBuffer listing_buffer;
  std::string& listing = listing_buffer.text();
  listing.clear();
  int64_t count = 0;
  MinuteSum total;
  std::set<std::string, std::less<>> subjects;
  std::string_view last;  // entries often repeat the previous subject
  Status s = EncodeKept(file, listing, [&](const StudyLog& log) {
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

int64_t TotalDuration(const LogList& logs) {
  MinuteSum total;
  if (logs) {
    for (const StudyLog& log : *logs) total.Add(log.Duration);
  }
  return total.Clamped();
}

Status EncodeWithAdded(std::string_view file, const std::vector<const StudyLog*>& added, std::string& out) {
  const size_t start = out.size();
  out.reserve(start + file.size() + 256 * added.size() + 64);
  Status s;
  {
    base::JsonWriter w(out, true);
    s = VisitEach(file, [&](bool) { w.BeginArray(); },
                  [&](const StudyLog& log, const WrittenForms* forms) { WriteStudyLog(w, log, forms); });
    if (s.ok()) {
      for (const StudyLog* log : added) WriteStudyLog(w, *log);
      w.EndArray();
    }
  }
  if (!s.ok()) {
    out.resize(start);
    return s;
  }
  out.push_back('\n');
  return Status::OK();
}

size_t AddedSize(const StudyLog& log) {
  // A list of one record less the empty list: the record and the line break
  // and indent before it, or the comma, line break and indent after the
  // record before it, which take as many bytes.
  std::string one;
  EncodeLogsIndented(LogList(std::vector<StudyLog>{log}), one);
  std::string none;
  EncodeLogsIndented(LogList(std::vector<StudyLog>{}), none);
  return one.size() - none.size();
}

}  // namespace diary
