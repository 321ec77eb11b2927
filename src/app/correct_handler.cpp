#include "correct_handler.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "ascii.hpp"
#include "handler.hpp"
#include "json.hpp"
#include "study_log.hpp"
#include "validate.hpp"

namespace app {

using base::JsonKind;
using base::LowerAscii;
using base::JsonReader;
using base::Status;
using diary::Correction;
using diary::CorrectionOp;
using diary::CorrectionResult;

namespace {

constexpr std::string_view kJson = "application/json";

// The texts of the correction server's replies; the README lists them.
constexpr std::string_view kUndecodable = "The correction can't be decoded";
constexpr std::string_view kOpIsNotRight = "The op isn't right";
constexpr std::string_view kPositionIsNotRight = "The position isn't right";
constexpr std::string_view kSeenCountIsNotRight = "The seen_count isn't right";
constexpr std::string_view kSeenHashIsNotRight = "The seen_hash isn't right";
constexpr std::string_view kEntryIsMissing = "The entry is missing";
constexpr std::string_view kEntryIsNotRight = "The entry can't be decoded";
constexpr std::string_view kRemovalTakesNoEntry = "A removal takes no entry";
constexpr std::string_view kTooLarge = "The correction is too large";
constexpr std::string_view kMethodNotAllowed = "The method isn't POST";
constexpr std::string_view kOriginNotAllowed = "The origin isn't allowed";
constexpr std::string_view kDiaryUnreadable = "The diary can't be read";
constexpr std::string_view kNotWritten = "The correction can't be written";

// {"error":"<message>"}
void ReplyError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body = R"({"error":)";
  base::AppendJsonString(body, message);
  body += '}';
  w.SetHeader("Content-Type", kJson);
  w.WriteHeader(status);
  w.WriteOwned(std::move(body));
}

bool IsHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Whether `origin` is scheme://host[:port] and nothing more.
bool IsPlainOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == ':') return false;
  const bool bracketed = rest.front() == '[';
  const size_t host_end = bracketed ? rest.find(']') : rest.find(':');
  if (bracketed && host_end == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, bracketed ? host_end + 1 : host_end);
  std::string_view port = host_end == std::string_view::npos ? "" : rest.substr(host.size());
  if (!port.empty()) {
    if (port.front() != ':' || port.size() == 1) return false;
    port.remove_prefix(1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return std::all_of(host.begin(), host.end(), [bracketed](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           (bracketed && (c == '[' || c == ']' || c == ':'));
  });
}

}  // namespace

std::string ForwardedOrigin(std::string_view forwarded) {
  std::string_view proto, host;
  std::string_view element = forwarded.substr(0, forwarded.find(','));
  while (!element.empty()) {
    const size_t semicolon = element.find(';');
    std::string_view pair = element.substr(0, semicolon);
    element = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name = LowerAscii(pair.substr(0, equals));
    std::string_view value = pair.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name == "proto") proto = value;
    if (name == "host") host = value;
  }
  std::string origin = LowerAscii(std::string(proto) + "://" + std::string(host));
  if (proto.empty() || host.empty() || !IsPlainOrigin(origin)) return std::string();
  // A browser leaves the scheme's own port out of the Origin it sends.
  if (origin.starts_with("http://") && origin.ends_with(":80")) origin.resize(origin.size() - 3);
  if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

Status ParseOrigins(std::string_view list, std::vector<std::string>* origins) {
  std::vector<std::string> parsed;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view member = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
    while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
    if (member.empty()) continue;
    std::string origin = LowerAscii(member);
    if (!IsPlainOrigin(origin)) {
      return Status::InvalidArgument("\"" + std::string(member) +
                                     "\" is not an origin (scheme://host[:port], http or https, no path)");
    }
    parsed.push_back(std::move(origin));
  }
  origins->insert(origins->end(), parsed.begin(), parsed.end());
  return Status::OK();
}

Status DecodeCorrection(std::string_view body, Correction* out) {
  // The whole body must be one JSON value, so that a reply below that
  // names a member is never about a body that is not JSON at all.
  if (!base::IsValidJsonDocument(body)) return Status::InvalidArgument(std::string(kUndecodable));
  JsonReader r(body);
  if (!r.BeginObject()) return Status::InvalidArgument(std::string(kUndecodable));
  // Plain flags rather than optionals: GCC sees the latter as maybe unset.
  bool has_op = false;
  CorrectionOp op = CorrectionOp::kRemove;
  std::optional<int64_t> position;
  std::optional<int64_t> seen_count;
  std::optional<std::string> hash;
  std::optional<diary::StudyLog> entry;
  std::string_view key;
  while (r.NextMember(key)) {
    if (key == "op") {
      std::string name;
      if (r.Peek() != JsonKind::kString || !r.ReadString(name)) return Status::InvalidArgument(std::string(kOpIsNotRight));
      has_op = false;
      for (CorrectionOp each : {CorrectionOp::kReplace, CorrectionOp::kRemove, CorrectionOp::kInsert}) {
        if (name == diary::CorrectionOpName(each)) {
          op = each;
          has_op = true;
        }
      }
      if (!has_op) return Status::InvalidArgument(std::string(kOpIsNotRight));
    } else if (key == "position") {
      int64_t value = 0;
      if (r.Peek() != JsonKind::kNumber || !r.ReadInt64(value) || value < 0) {
        return Status::InvalidArgument(std::string(kPositionIsNotRight));
      }
      position = value;
    } else if (key == "seen_count") {
      int64_t value = 0;
      if (r.Peek() != JsonKind::kNumber || !r.ReadInt64(value) || value < 0) {
        return Status::InvalidArgument(std::string(kSeenCountIsNotRight));
      }
      seen_count = value;
    } else if (key == "seen_hash") {
      std::string value;
      if (r.Peek() != JsonKind::kString || !r.ReadString(value) || !IsHexDigest(value)) {
        return Status::InvalidArgument(std::string(kSeenHashIsNotRight));
      }
      hash = LowerAscii(value);
    } else if (key == "entry") {
      if (r.ConsumeNull()) {
        entry.reset();
        continue;
      }
      if (r.Peek() != JsonKind::kObject) return Status::InvalidArgument(std::string(kEntryIsNotRight));
      diary::StudyLog log;
      size_t consumed = 0;
      if (!diary::DecodeStudyLog(body.substr(r.position()), &log, &consumed).ok() || !r.SkipValue()) {
        return Status::InvalidArgument(std::string(kEntryIsNotRight));
      }
      entry = std::move(log);
    } else if (!r.SkipValue()) {
      return Status::InvalidArgument(std::string(kUndecodable));
    }
  }
  if (!r.ok()) return Status::InvalidArgument(std::string(kUndecodable));
  if (!has_op) return Status::InvalidArgument(std::string(kOpIsNotRight));
  if (!position) return Status::InvalidArgument(std::string(kPositionIsNotRight));
  if (!seen_count) return Status::InvalidArgument(std::string(kSeenCountIsNotRight));
  if (!hash) return Status::InvalidArgument(std::string(kSeenHashIsNotRight));
  // The entry named lies among those seen; an insertion may go after them.
  if (op == CorrectionOp::kInsert ? *position > *seen_count : *position >= *seen_count) {
    return Status::InvalidArgument(std::string(kPositionIsNotRight));
  }
  if (op == CorrectionOp::kRemove && entry) return Status::InvalidArgument(std::string(kRemovalTakesNoEntry));
  if (op != CorrectionOp::kRemove && !entry) return Status::InvalidArgument(std::string(kEntryIsMissing));
  out->op = op;
  out->position = static_cast<size_t>(*position);
  out->seen_count = static_cast<size_t>(*seen_count);
  out->seen_hash = std::move(*hash);
  out->entry = entry ? std::move(*entry) : diary::StudyLog{};
  return Status::OK();
}

void HandlerCorrections(http::ResponseWriter& w, const http::Request& r, const std::string& data_path,
                        const std::function<std::string()>& now) {
  if (r.method() != "POST") {
    w.SetHeader("Allow", "POST, OPTIONS");
    return ReplyError(w, 405, kMethodNotAllowed);
  }
  // The server hands over only the first part of a body over its limit.
  if (r.body_over_limit()) return ReplyError(w, 413, kTooLarge);
  Correction correction;
  if (Status s = DecodeCorrection(r.body(), &correction); !s.ok()) return ReplyError(w, 400, s.message());
  // Only the new entry meets the rules of a new one: old entries around it
  // are taken as they are, as the service takes them.
  if (correction.op != CorrectionOp::kRemove) {
    if (Status invalid = diary::ValidateStudyLog(correction.entry); !invalid.ok()) {
      return ReplyError(w, 400, invalid.message());
    }
  }
  CorrectionResult result;
  Status s = diary::CorrectDataFile(data_path, correction, now(), &result);
  if (!s.ok()) return ReplyError(w, 500, result.read_failed ? kDiaryUnreadable : kNotWritten);
  w.SetHeader("Content-Type", kJson);
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(result.applied ? 200 : 409);
  w.WriteOwned(std::move(result.listing));
}

http::Handler WithPageOrigins(http::Handler next, std::vector<std::string> origins) {
  return [next = std::move(next), origins = std::move(origins)](http::ResponseWriter& w, const http::Request& r) {
    const std::string_view origin = r.header("Origin");
    const bool allowed = std::find(origins.begin(), origins.end(), origin) != origins.end() ||
                         (!origin.empty() && origin == ForwardedOrigin(r.header("Forwarded")));
    // Replies differ by origin; no cache may give one origin's to another.
    w.SetHeader("Vary", "Origin");
    if ((!origin.empty() || r.method() == "OPTIONS") && !allowed) return ReplyError(w, 403, kOriginNotAllowed);
    if (allowed) w.SetHeader("Access-Control-Allow-Origin", origin);
    if (r.method() == "OPTIONS") {
      // The preflight carries no token; the request it asks about does.
      w.SetHeader("Access-Control-Allow-Methods", "POST");
      w.SetHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
      w.SetHeader("Access-Control-Max-Age", "600");
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

void HandleCorrectionRoutes(http::Router& router, const std::string& data_path, const std::string& token,
                            std::vector<std::string> origins, std::function<std::string()> now) {
  http::Handler corrections = [data_path, now = std::move(now)](http::ResponseWriter& w, const http::Request& r) {
    HandlerCorrections(w, r, data_path, now);
  };
  router.Handle(std::string(kCorrectionsPath),
                WithPageOrigins(AuthMiddleware(std::move(corrections), token), std::move(origins)));
}

std::string TimeNowUtc() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace app
