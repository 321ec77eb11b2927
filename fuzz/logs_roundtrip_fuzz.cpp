// Random records: what is written reads back as the same records, in both
// forms, once texts are taken as the reader repairs them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "json.hpp"
#include "study_log.hpp"

using diary::DecodeLogs;
using diary::EncodeLogsCompact;
using diary::EncodeLogsIndented;
using diary::LogList;
using diary::StudyLog;

namespace {

// Splits the fuzzer's bytes into record fields.
class Source {
 public:
  Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::string Text() {
    size_t len = empty() ? 0 : data_[pos_++] % 24;
    len = std::min(len, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len;
    return s;
  }
  int64_t Int() {
    int64_t v = 0;
    size_t n = std::min(sizeof v, size_ - pos_);
    std::memcpy(&v, data_ + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// What a text reads back as: the writer turns each byte that is not valid
// UTF-8 into U+FFFD, so a round trip compares against that form.
std::string Repaired(const std::string& text) {
  std::string quoted;
  base::AppendJsonString(quoted, text);
  base::JsonReader r(quoted);
  std::string back;
  if (!r.ReadString(back)) __builtin_trap();
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source src(data, size);
  std::vector<StudyLog> records;
  while (!src.empty() && records.size() < 64) {
    StudyLog log;
    log.Date = src.Text();
    log.Subject = src.Text();
    log.Theme = src.Text();
    log.Duration = src.Int();
    log.Challenge = src.Text();
    log.ChallengeLevel = src.Int();
    records.push_back(std::move(log));
  }
  LogList logs = records;
  std::vector<StudyLog> expected;
  for (const StudyLog& log : records) {
    expected.push_back(StudyLog{Repaired(log.Date), Repaired(log.Subject), Repaired(log.Theme),
                                log.Duration, Repaired(log.Challenge), log.ChallengeLevel});
  }
  for (bool indented : {true, false}) {
    std::string out;
    indented ? EncodeLogsIndented(logs, out) : EncodeLogsCompact(logs, out);
    LogList back;
    if (!DecodeLogs(out, &back).ok() || !back || *back != expected) __builtin_trap();
  }
  return 0;
}
