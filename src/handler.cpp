#include "handler.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file_watch.hpp"
#include "page.hpp"
#include "page_scripts.hpp"
#include "storage.hpp"
#include "study_log.hpp"
#include "url.hpp"
#include "validate.hpp"

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

void Reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// Sends an encoded list or summary. The status 200 is fixed once the write
// begins, so a failed write can only add the error text after it.
void SendEncoded(http::ResponseWriter& w, SharedReply body) {
  if (!w.WriteShared(std::move(body))) Reply(w, 500, R"({"error":"Failed encode the logs"})");
}

// The names under which the replies are kept with the data-file bytes they
// were made from. The listing's variant is its subject; the page's is the
// version of the template's bytes.
constexpr std::string_view kListingRoute = "listing";
constexpr std::string_view kSummaryRoute = "summary";
constexpr std::string_view kPageRoute = "dashboard";

// What the page may do: its own inline scripts run, allowed by their hashes
// (an injected script has none of them); styles may be inline, since the
// page sets many of them from its script; it may fetch from its own origin
// and load nothing from, or send nothing to, anywhere else. Its origin may
// also give it a service worker, a web app manifest and images (the app's
// icons), which the nginx front serves beside it.
std::string DashboardPolicy(const std::vector<std::string>& script_hashes) {
  std::string scripts;
  for (const std::string& hash : script_hashes) scripts += (scripts.empty() ? "" : " ") + hash;
  return "default-src 'none'; script-src " + (scripts.empty() ? "'none'" : scripts) +
         "; style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

// Compares without an early exit on the first differing byte, so the time
// taken does not tell how much of a guessed token was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

bool OnlyWhitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string FormatHours(int64_t minutes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(minutes) / 60.0);
  return buf;
}

}  // namespace

DashboardTemplate::DashboardTemplate(std::string path)
    : snapshot_(std::move(path), page::ReadTemplateFile) {}

Status DashboardTemplate::Read(std::shared_ptr<const std::string>* text, uint64_t* version) {
  return snapshot_.Read(text, version);
}

std::shared_ptr<const std::string> DashboardTemplate::Policy(const std::string& text, uint64_t version) {
  std::lock_guard<std::mutex> lock(policy_mu_);
  if (!policy_ || version != policy_version_) {
    policy_ = std::make_shared<const std::string>(DashboardPolicy(page::InlineScriptHashes(text)));
    policy_version_ = version;
  }
  return policy_;
}

void HandlerLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  if (r.method() == "GET") return HandlerGetLogs(w, r, store);
  if (r.method() == "POST") return HandlerPostlog(w, r, store);
  w.SetHeader("Content-Type", kJson);
  Reply(w, 405, R"({"error":"Don't have the method"})");
}

void HandlerGetLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  w.SetHeader("Content-Type", kJson);
  const std::string subject = url::FirstQueryValue(r.raw_query(), "subject");
  SharedReply body;
  Status s = store.Reply(kListingRoute, subject, [&](std::string_view file, std::string& reply) {
    return EncodeListing(file, subject, reply);
  }, &body);
  if (!s.ok()) return Reply(w, 500, "Failed read the logs");
  SendEncoded(w, std::move(body));
}

void HandlerPostlog(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  w.SetHeader("Content-Type", kJson);
  // The server hands over at most the first 5 MiB of the body; when the
  // client sent more, running into that end is an error, not the end of the
  // input.
  const std::string_view body = r.body();
  StudyLog newlog;
  size_t consumed = 0;
  if (!DecodeStudyLog(body, &newlog, &consumed).ok()) {
    return Reply(w, 400, R"({"error":"The newlog can't decoder"})");
  }
  if (!OnlyWhitespace(body.substr(consumed)) || r.body_over_limit()) {
    return Reply(w, 400, R"({"error":"Have some json not allowed"})");
  }
  if (Status invalid = ValidateStudyLog(newlog); !invalid.ok()) {
    return Reply(w, 400, invalid.message());
  }
  if (!store.Append(newlog).ok()) {
    return Reply(w, 500, R"({"error":"The newlog can't append"})");
  }
  Reply(w, 201, R"({"Status":"OK"})");
}

void HandlerSkill(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  w.SetHeader("Content-Type", kJson);
  if (r.method() != "GET") return Reply(w, 405, R"({"error":"The method isn't MethodGet"})");
  SharedReply body;
  if (!store.Reply(kSummaryRoute, std::string_view(), EncodeSummary, &body).ok()) {
    return Reply(w, 500, R"({"error":"Don't read the logs"})");
  }
  SendEncoded(w, std::move(body));
}

void HandlerDashboard(http::ResponseWriter& w, const http::Request& r, LogStore& store,
                      DashboardTemplate& dashboard) {
  w.SetHeader("Content-Type", kHtml);
  // Every reply of this route carries a policy; one that allows no script
  // until the template's own are known.
  static const std::string kNoScripts = DashboardPolicy({});
  w.SetHeader("Content-Security-Policy", kNoScripts);
  if (r.method() != "GET") return Reply(w, 405, "The method error");
  // The data file is read before the template is looked at, so a broken
  // data file is what the reply names even when the template is missing.
  // The template is taken on every request too, so that an edit shows at
  // once; the page made from both files' bytes is reused while neither
  // changes. Its snapshot gives the same version only to the same bytes, so
  // the version stands for them. A template that cannot be read keeps no
  // page: making one fails.
  std::shared_ptr<const std::string> tmpl_text;
  bool tmpl_read = false;
  uint64_t tmpl_version = 0;
  auto tmpl_variant = [&] {
    tmpl_read = dashboard.Read(&tmpl_text, &tmpl_version).ok();
    return tmpl_read ? std::to_string(tmpl_version) : std::string();
  };
  enum class Failure { kNone, kData, kTemplate, kRender } failure = Failure::kNone;
  std::string rendered;  // what a failed rendering gave before it failed
  SharedReply page;
  Status s = store.Reply(kPageRoute, tmpl_variant, [&](std::string_view file, std::string& reply) {
    LogList logs;
    Status decoded = DecodeLogs(file, &logs);
    if (!decoded.ok()) {
      failure = Failure::kData;
      return decoded;
    }
    std::unique_ptr<page::Template> tmpl;
    if (!tmpl_read || !page::Template::Parse(*tmpl_text, dashboard.path(), &tmpl).ok()) {
      failure = Failure::kTemplate;
      return Status::Error("no template");
    }
    page::Dictionary dict;
    FillDashboard(logs, dict);
    if (!tmpl->Render(dict, &reply)) {
      failure = Failure::kRender;
      rendered = std::move(reply);
      return Status::Error("rendering failed");
    }
    return Status::OK();
  }, &page);
  // A page made from the template, whole or cut short, runs its scripts.
  if (tmpl_read && (failure == Failure::kNone || failure == Failure::kRender)) {
    w.SetHeader("Content-Security-Policy", *dashboard.Policy(*tmpl_text, tmpl_version));
  }
  switch (failure) {
    case Failure::kNone: break;
    case Failure::kData: return Reply(w, 500, "Failed read the logs");
    case Failure::kTemplate: return Reply(w, 500, "Failed find the template file");
    case Failure::kRender:
      // What was rendered before the failure goes out, which fixes the status
      // at 200; the 500 then only counts when nothing was rendered.
      if (!rendered.empty()) w.Write(rendered);
      return Reply(w, 500, "Failed execute the logs");
  }
  if (!s.ok()) return Reply(w, 500, "Failed read the logs");
  w.WriteShared(std::move(page));  // an empty page still fixes the status at 200
}

void FillDashboard(const LogList& logs, page::Dictionary& dict) {
  const size_t count = logs ? logs->size() : 0;
  const int64_t minutes = TotalDuration(logs);
  dict.SetInt("Count", static_cast<int64_t>(count));
  dict.SetInt("TotalMinutes", minutes);
  dict.Set("TotalHours", FormatHours(minutes));
  dict.ShowSection(count > 0 ? "HasLogs" : "NoLogs");
  if (!logs) return;
  // The texts are referred to, not copied: the records outlive the rendering
  // (see the declaration).
  for (const StudyLog& log : *logs) {
    page::Dictionary& row = dict.AddSection("Logs");
    row.SetWithoutCopy("Date", log.Date);
    row.SetWithoutCopy("Subject", log.Subject);
    row.SetWithoutCopy("Theme", log.Theme);
    row.SetInt("Duration", log.Duration);
    row.SetWithoutCopy("Challenge", log.Challenge);
    row.SetInt("ChallengeLevel", log.ChallengeLevel);
  }
}

http::Handler AuthMiddleware(http::Handler next, std::string token) {
  return [next = std::move(next), token = std::move(token)](http::ResponseWriter& w,
                                                            const http::Request& r) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view presented = r.header("Authorization");
    if (token.empty() || !presented.starts_with(kScheme) ||
        !ConstantTimeEquals(presented.substr(kScheme.size()), token)) {
      return Reply(w, 401, R"({"error":"unauthorized"})");
    }
    next(w, r);
  };
}
