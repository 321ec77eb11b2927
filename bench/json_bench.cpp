// Throughput of the JSON layer on a data file of 20,000 entries: every
// request decodes the whole file, and every addition rewrites it.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTUDYLOG_BENCH=ON
//   cmake --build build-bench --target json_bench && ./build-bench/json_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "reference_queries.hpp"
#include "study_log.hpp"

using base::Status;
using diary::DecodeLogs;
using diary::EncodeListing;
using diary::EncodeLogsCompact;
using diary::EncodeLogsIndented;
using diary::EncodeSummary;
using diary::LogList;
using diary::StudyLog;

namespace {

constexpr int kEntries = 20000;

// A small deterministic generator, so every run measures the same file.
class Lcg {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state_ >> 33);
  }
  template <size_t N>
  const char* Pick(const char* const (&choices)[N]) {
    return choices[Next() % N];
  }

 private:
  uint64_t state_ = 20240102;
};

// Entries with a dozen subjects, some non-ASCII text, some characters that
// are escaped on output (< > & " and line breaks), and an empty `challenge`
// in two of five. Most texts are plain ASCII, as in a real diary.
LogList MakeLogs() {
  static const char* const kSubjects[] = {
      "math", "physics", "chemistry", "biology", "english", "history", "C++ <templates>",
      "R&D", "\xe6\x95\xb0\xe5\xad\xa6", "fran\xc3\xa7" "ais", "music", "geography"};
  static const char* const kThemes[] = {
      "linear algebra: eigenvalues and eigenvectors",
      "past exam, part 2",
      "vocabulary: 50 words",
      "chapter 7 exercises",
      "mock test and review of mistakes",
      "flash cards",
      "lecture notes, week 12",
      "essay outline",
      "\xe5\xbe\xae\xe5\x88\x86\xe6\xa4\x9c\xe5\x88\x86\xe3\x81\xae\xe5\xbe\xa9\xe7\xbf\x92",
      "Schr\xc3\xb6" "dinger equation",
      "reading \"The Old Man and the Sea\", chapters 3-4",
      "if (a < b && b > c) { ... }"};
  static const char* const kChallenges[] = {
      "", "", "", "",
      "kept mixing up the signs",
      "ran out of time",
      "the second lemma was hard to follow",
      "proof of the second lemma took <b>forever</b>",
      "too tired after work\nstopped early",
      "\xe9\x9b\xa3\xe3\x81\x97\xe3\x81\x8b\xe3\x81\xa3\xe3\x81\x9f"};
  Lcg rng;
  std::vector<StudyLog> logs;
  logs.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    StudyLog log;
    const int day = i / 8;  // about eight entries a day
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2020 + day / 336, 1 + day / 28 % 12, 1 + day % 28);
    log.Date = date;
    log.Subject = rng.Pick(kSubjects);
    log.Theme = rng.Pick(kThemes);
    log.Duration = 5 + rng.Next() % 240;
    log.Challenge = rng.Pick(kChallenges);
    log.ChallengeLevel = 1 + rng.Next() % 5;
    logs.push_back(std::move(log));
  }
  return logs;
}

const LogList& Logs() {
  static const LogList* logs = new LogList(MakeLogs());
  return *logs;
}

// The data file as the service writes it.
const std::string& DataFile() {
  static const std::string* file = [] {
    auto* out = new std::string;
    EncodeLogsIndented(Logs(), *out);
    return out;
  }();
  return *file;
}

// ---- Reading ----

void BM_ReaderSkipValue(benchmark::State& state) {
  const std::string& file = DataFile();
  for (auto _ : state) {
    base::JsonReader reader(file);
    if (!reader.SkipValue()) state.SkipWithError(reader.error().c_str());
    benchmark::DoNotOptimize(reader.position());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_ReaderSkipValue);

// Decodes the whole data file on every iteration and hands the list to
// `reply`, which makes what a request would send from it (bytes = file size).
template <typename Reply>
void BM_Decode(benchmark::State& state, Reply reply) {
  const std::string& file = DataFile();
  for (auto _ : state) {
    LogList logs;
    Status s = DecodeLogs(file, &logs);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    std::string out;
    reply(std::move(logs), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK_CAPTURE(BM_Decode, Logs, [](LogList logs, std::string&) { benchmark::DoNotOptimize(logs); });
BENCHMARK_CAPTURE(BM_Decode, ThenFilterAndEncode, [](LogList logs, std::string& out) {
  EncodeLogsCompact(FilterLogsBySubject(std::move(logs), "math"), out);
});
BENCHMARK_CAPTURE(BM_Decode, ThenSummariseAndEncode, [](LogList logs, std::string& out) {
  EncodeSkill(BuildSkill(std::move(logs)), out);
});

// ---- Writing ----

void BM_EncodeLogs(benchmark::State& state, void (*encode)(const LogList&, std::string&)) {
  const LogList& logs = Logs();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    encode(logs, out);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}
// What GET /api/logs and /api/skill do per request once the data file's
// bytes are read: decode them one record at a time and encode the reply
// (bytes = file size).
template <typename Encode>
void BM_OnePass(benchmark::State& state, Encode encode) {
  const std::string& file = DataFile();
  for (auto _ : state) {
    std::string out;
    Status s = encode(file, out);
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK_CAPTURE(BM_OnePass, Listing, [](std::string_view file, std::string& out) {
  return EncodeListing(file, "", out);
});
BENCHMARK_CAPTURE(BM_OnePass, ListingOfOneSubject, [](std::string_view file, std::string& out) {
  return EncodeListing(file, "math", out);
});
BENCHMARK_CAPTURE(BM_OnePass, Summary, EncodeSummary);

BENCHMARK_CAPTURE(BM_EncodeLogs, Indented, EncodeLogsIndented);
BENCHMARK_CAPTURE(BM_EncodeLogs, Compact, EncodeLogsCompact);

}  // namespace

BENCHMARK_MAIN();
