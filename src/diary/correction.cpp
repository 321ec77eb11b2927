#include "correction.hpp"

#include "appended_log.hpp"
#include "durable_file.hpp"
#include "json.hpp"
#include "sha256.hpp"
#include "whole_file.hpp"

namespace diary {

using base::Status;
using store::AppendRecordDurably;
using store::DataFileLock;
using store::ReplaceFileDurably;
using store::ReplaceMode;

namespace {

// Reads the whole data file, a regular file within the service's limit.
Status ReadDiary(const std::string& path, std::string* out) {
  Status s = base::ReadWholeRegularFile(path, kMaxDataFileBytes, *out);
  return s.ok() ? s : Status::Wrap("failed to read " + path + ": ", s);
}

// The line of the corrections log for `c`, applied at `time`, which took
// `taken` away.
std::string CorrectionRecord(const Correction& c, std::string_view time, const std::optional<StudyLog>& taken) {
  std::string line = R"({"time":)";
  base::AppendJsonString(line, time);
  line += R"(,"op":)";
  base::AppendJsonString(line, CorrectionOpName(c.op));
  line += R"(,"position":)";
  base::AppendJsonInt(line, static_cast<int64_t>(c.position));
  if (taken) {
    line += R"(,"removed":)";
    EncodeStudyLogCompact(*taken, line);
  }
  if (c.op != CorrectionOp::kRemove) {
    line += R"(,"added":)";
    EncodeStudyLogCompact(c.entry, line);
  }
  line += "}\n";
  return line;
}

}  // namespace

std::string_view CorrectionOpName(CorrectionOp op) {
  switch (op) {
    case CorrectionOp::kReplace: return "replace";
    case CorrectionOp::kRemove: return "remove";
    case CorrectionOp::kInsert: return "insert";
  }
  return "";
}

std::string EntriesHash(const LogList& logs, size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    EncodeStudyLogCompact((*logs)[i], bytes);
    bytes.push_back('\n');
  }
  return base::Sha256Hex(bytes);
}

bool ApplyCorrection(const Correction& c, LogList* logs, std::optional<StudyLog>* taken) {
  taken->reset();
  const size_t size = *logs ? (*logs)->size() : 0;
  if (c.seen_count > size || EntriesHash(*logs, c.seen_count) != c.seen_hash) return false;
  if (!*logs) logs->emplace();
  std::vector<StudyLog>& list = **logs;
  const auto at = list.begin() + static_cast<std::ptrdiff_t>(c.position);
  switch (c.op) {
    case CorrectionOp::kReplace:
      *taken = std::move(*at);
      *at = c.entry;
      break;
    case CorrectionOp::kRemove:
      *taken = std::move(*at);
      list.erase(at);
      break;
    case CorrectionOp::kInsert:
      list.insert(at, c.entry);
      break;
  }
  return true;
}

std::string CorrectionsLogPath(const std::string& data_path) {
  constexpr std::string_view kJson = ".json";
  const size_t slash = data_path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string path = data_path;
  if (path.size() > name_at + kJson.size() && path.ends_with(kJson)) path.resize(path.size() - kJson.size());
  return path + ".corrections.jsonl";
}

Status CorrectDataFile(const std::string& data_path, const Correction& c, std::string_view time,
                       CorrectionResult* result) {
  result->applied = false;
  result->read_failed = false;
  result->listing.clear();
  DataFileLock lock(data_path);
  if (!lock.status().ok()) return lock.status();
  std::string bytes;
  LogList logs;
  Status read = ReadDiary(data_path, &bytes);
  if (read.ok()) {
    read = DecodeLogs(bytes, &logs);
    if (!read.ok()) read = Status::Wrap("failed decode the " + data_path + ":", read);
  }
  if (!read.ok()) {
    result->read_failed = true;
    return read;
  }
  std::optional<StudyLog> taken;
  if (!ApplyCorrection(c, &logs, &taken)) {
    EncodeLogsCompact(logs, result->listing);
    return Status::OK();
  }
  std::string rewritten;
  EncodeLogsIndented(logs, rewritten);
  // The service would no longer read a diary beyond its limit.
  if (rewritten.size() > kMaxDataFileBytes) {
    return Status::InvalidArgument("the corrected " + data_path + " would be larger than " +
                                   std::to_string(kMaxDataFileBytes) + " bytes");
  }
  if (Status s = AppendRecordDurably(CorrectionsLogPath(data_path), CorrectionRecord(c, time, taken)); !s.ok()) {
    return s;
  }
  if (Status s = ReplaceFileDurably(data_path, rewritten, ReplaceMode::kKeepOwnerAndMode); !s.ok()) return s;
  result->applied = true;
  EncodeLogsCompact(logs, result->listing);
  return Status::OK();
}

}  // namespace diary
