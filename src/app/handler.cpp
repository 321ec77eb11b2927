#include "handler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "correct_handler.hpp"
#include "file_watch.hpp"
#include "http_server.hpp"
#include "interface_texts.hpp"
#include "page.hpp"
#include "page_scripts.hpp"
#include "sha256.hpp"
#include "storage.hpp"
#include "study_log.hpp"
#include "url.hpp"
#include "validate.hpp"

namespace app {

using base::Status;
using diary::DataBytes;
using diary::DecodeLogs;
using diary::DecodeStudyLog;
using diary::EncodeListing;
using diary::EncodeSummary;
using diary::FindOrEncode;
using diary::LogList;
using diary::LogStore;
using diary::StudyLog;
using diary::TotalDuration;
using diary::ValidateStudyLog;
using http::KeyParse;
using http::ParseIdempotencyKey;
using store::SharedReply;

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
  if (!w.WriteShared(std::move(body))) Reply(w, 500, diary::kLogsEncodeFailed);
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
// icons), which the nginx front serves beside it. A correction server on
// another origin (another port of this machine) is the one other place it
// may fetch from.
std::string DashboardPolicy(const std::vector<std::string>& script_hashes, const std::string& connect_also = "") {
  std::string scripts;
  for (const std::string& hash : script_hashes) scripts += (scripts.empty() ? "" : " ") + hash;
  return "default-src 'none'; script-src " + (scripts.empty() ? "'none'" : scripts) +
         "; style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'" +
         (connect_also.empty() ? "" : " " + connect_also) +
         "; worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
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

// What tells one entry from another under an Idempotency-Key: a digest of
// the decoded record, each text preceded by its length so that no two
// records share a form. A resend that spells the same entry differently
// (spaces, member order, letter case of the names) is the same entry.
std::string EntryFingerprint(const StudyLog& log) {
  std::string form;
  for (const std::string* text : {&log.Date, &log.Subject, &log.Theme, &log.Challenge}) {
    form += std::to_string(text->size()) + ':' + *text;
  }
  form += std::to_string(log.Duration) + ';' + std::to_string(log.ChallengeLevel);
  const auto digest = base::Sha256(form);
  return std::string(digest.begin(), digest.end());
}

std::string FormatHours(int64_t minutes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(minutes) / 60.0);
  return buf;
}

// Passes a reply on to the server's writer, noting whether its status is
// fixed yet.
class FixNotingWriter : public http::ResponseWriter {
 public:
  explicit FixNotingWriter(http::ResponseWriter& w) : w_(w) {}
  bool fixed() const { return fixed_; }

  void SetHeader(std::string_view name, std::string_view value) override { w_.SetHeader(name, value); }
  void WriteHeader(int status) override {
    fixed_ = true;
    w_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    fixed_ = true;
    return w_.Write(data);
  }
  bool WriteOwned(std::string&& data) override {
    fixed_ = true;
    return w_.WriteOwned(std::move(data));
  }
  bool WriteShared(std::shared_ptr<const std::string> data) override {
    fixed_ = true;
    return w_.WriteShared(std::move(data));
  }

 private:
  http::ResponseWriter& w_;
  bool fixed_ = false;
};

// Runs `serve(w, r, store, more...)`. Memory that runs out before the
// reply's status is fixed gets the route's own 500 with the body `failed`,
// as a diary that cannot be read does; once the status is fixed, the reply
// is half made, and the failure goes on to the server, which closes the
// connection.
template <typename Serve, typename... More>
void AnswerAllocationFailure(std::string_view failed, Serve serve, http::ResponseWriter& w, const http::Request& r,
                             LogStore& store, More&... more) {
  FixNotingWriter noting(w);
  try {
    serve(noting, r, store, more...);
  } catch (const std::bad_alloc&) {
    if (noting.fixed()) throw;
    Reply(w, 500, failed);
  }
}

}  // namespace

ApiToken ApiTokenOf(const std::string& token) { return token.empty() ? ApiToken::kNone : ApiToken::kSetUp; }

DashboardTemplate::DashboardTemplate(std::string path, ApiToken api_token)
    : api_token_(api_token), snapshot_(std::move(path), render::ReadTemplateFile) {}

Status DashboardTemplate::Read(std::shared_ptr<const std::string>* text, uint64_t* version) {
  return snapshot_.Read(text, version);
}

void DashboardTemplate::BeforeRender() const {
  if (before_render_) before_render_();
}

const std::string& DashboardTemplate::corrections_url(PageReach reach) const {
  return reach == PageReach::kThroughFront ? corrections_.path : corrections_.url;
}

PageReach PageReachOf(const http::Request& r) {
  return r.header("Forwarded").empty() ? PageReach::kDirect : PageReach::kThroughFront;
}

Status ParseCorrectionsUrl(std::string_view value, CorrectionsAddress* address) {
  // No white space, quotes or other bytes that would end the policy's
  // source or the template's attribute early.
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != ';' && c != ',' && c != '<' && c != '>';
  });
  if (plain && value.front() == '/' && !value.starts_with("//")) {
    *address = {std::string(value), "", std::string(value)};
    return Status::OK();
  }
  const size_t scheme_end = value.find("://");
  const size_t path_at = scheme_end == std::string_view::npos ? value.size() : value.find('/', scheme_end + 3);
  std::vector<std::string> origins;
  if (!plain || scheme_end == std::string_view::npos || path_at == std::string_view::npos ||
      !ParseOrigins(value.substr(0, path_at), &origins).ok() || origins.size() != 1) {
    return Status::InvalidArgument("\"" + std::string(value) +
                                   "\" is neither a path nor an http or https URL with a path");
  }
  *address = {std::string(value), origins.front(), std::string(value.substr(path_at))};
  return Status::OK();
}

std::shared_ptr<const std::string> DashboardTemplate::Policy(const std::string& text, uint64_t version,
                                                             PageReach reach) {
  std::lock_guard<std::mutex> lock(policy_mu_);
  KeptPolicy& kept = policies_[static_cast<int>(reach)];
  if (!kept.text || version != kept.version) {
    // Behind a front the page sends corrections to its own origin.
    const std::string also = reach == PageReach::kThroughFront ? std::string() : corrections_.origin;
    kept.text = std::make_shared<const std::string>(DashboardPolicy(render::InlineScriptHashes(text), also));
    kept.version = version;
  }
  return kept.text;
}

void HandlerLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store, IdempotencyKeys& keys) {
  if (r.method() == "GET") return AnswerAllocationFailure(diary::kLogsReadFailed, HandlerGetLogs, w, r, store);
  if (r.method() == "POST") {
    return AnswerAllocationFailure(diary::kNewLogAppendFailed, HandlerPostlog, w, r, store, keys);
  }
  w.SetHeader("Content-Type", kJson);
  Reply(w, 405, diary::kLogsMethodNotAllowed);
}

void HandlerGetLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  w.SetHeader("Content-Type", kJson);
  const std::string subject = http::FirstQueryValue(r.raw_query(), "subject");
  DataBytes data;
  SharedReply body;
  Status s = store.ReadBytes(&data);
  if (s.ok()) {
    s = FindOrEncode(store, data, {kListingRoute, subject}, [&](std::string_view file, std::string& reply) {
      return EncodeListing(file, subject, reply);
    }, &body);
  }
  if (!s.ok()) return Reply(w, 500, diary::kLogsReadFailed);
  SendEncoded(w, std::move(body));
}

void HandlerPostlog(http::ResponseWriter& w, const http::Request& r, LogStore& store, IdempotencyKeys& keys) {
  w.SetHeader("Content-Type", kJson);
  // An Idempotency-Key names an entry that a client may send again (a
  // retry, or a browser's own resend after a lost reply). It is the one
  // header this route reads, since without it a lost reply means a doubled
  // entry. An empty value cannot be told from no header: both add as before.
  const std::string_view key_field = r.header("Idempotency-Key");
  std::string key;
  switch (key_field.empty() ? KeyParse::kOk : ParseIdempotencyKey(key_field, &key)) {
    case KeyParse::kOk: break;
    case KeyParse::kMalformed: return Reply(w, 400, diary::kIdempotencyKeyMalformed);
    case KeyParse::kTooLong: return Reply(w, 400, diary::kIdempotencyKeyTooLong);
  }
  // The server hands over at most the first 5 MiB of the body; when the
  // client sent more, running into that end is an error, not the end of the
  // input.
  const std::string_view body = r.body();
  StudyLog newlog;
  size_t consumed = 0;
  if (!DecodeStudyLog(body, &newlog, &consumed).ok()) {
    return Reply(w, 400, diary::kNewLogUndecodable);
  }
  if (!OnlyWhitespace(body.substr(consumed)) || r.body_over_limit()) {
    return Reply(w, 400, diary::kNewLogTrailingJson);
  }
  if (Status invalid = ValidateStudyLog(newlog); !invalid.ok()) {
    return Reply(w, 400, invalid.message());
  }
  // A repeat that arrives while the first is being written waits for it,
  // then gets its reply. (The header's draft answers 409 there, but a
  // browser's own resend follows within milliseconds and its reply is the
  // only one the page sees, so it has to carry the real outcome.) Only an
  // added entry is remembered: a failed append gives the claim up, so the
  // next try appends.
  IdempotencyKeys::Claim claim;
  if (!key.empty()) {
    IdempotencyKeys::Outcome seen = keys.Begin(key, EntryFingerprint(newlog), &claim);
    if (seen.kind == IdempotencyKeys::Kind::kRepeat) return Reply(w, seen.reply.status, seen.reply.body);
    if (seen.kind == IdempotencyKeys::Kind::kOtherRequest) {
      return Reply(w, 422, diary::kIdempotencyKeyOtherEntry);
    }
  }
  if (!store.Append(newlog).ok()) {
    return Reply(w, 500, diary::kNewLogAppendFailed);
  }
  claim.Keep({201, std::string(diary::kNewLogAdded)});
  Reply(w, 201, diary::kNewLogAdded);
}

namespace {

void ServeSkill(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  w.SetHeader("Content-Type", kJson);
  if (r.method() != "GET") return Reply(w, 405, diary::kSkillMethodNotAllowed);
  DataBytes data;
  SharedReply body;
  Status s = store.ReadBytes(&data);
  if (s.ok()) s = FindOrEncode(store, data, {kSummaryRoute, ""}, EncodeSummary, &body);
  if (!s.ok()) return Reply(w, 500, diary::kSkillReadFailed);
  SendEncoded(w, std::move(body));
}

}  // namespace

void HandlerSkill(http::ResponseWriter& w, const http::Request& r, LogStore& store) {
  AnswerAllocationFailure(diary::kSkillReadFailed, ServeSkill, w, r, store);
}

namespace {

// The template's bytes and their version as one request took them, or why
// there are none.
struct TemplateBytes {
  Status status;
  std::shared_ptr<const std::string> text;
  uint64_t version = 0;
};

// The page for `data` and `tmpl`, or why there is none, by kind:
// Corruption when the data file's bytes are no diary, NotFound when there
// is no template to use (missing, unreadable or not a valid template),
// IOError when the rendering failed, with what was rendered before it in
// `body`.
struct Page {
  Status status;
  SharedReply body;
};

// Decodes the entries, parses the template and renders the page, in that
// order: a data file that is no diary is what the reply names even when the
// template is missing too.
Page MakePage(const DataBytes& data, const TemplateBytes& tmpl, const DashboardTemplate& dashboard,
              PageReach reach) {
  LogList logs;
  if (Status decoded = DecodeLogs(*data.bytes, &logs); !decoded.ok()) return {decoded, nullptr};
  std::unique_ptr<render::Template> parsed;
  if (!tmpl.status.ok()) return {Status::NotFound("no template: " + tmpl.status.message()), nullptr};
  if (Status s = render::Template::Parse(*tmpl.text, dashboard.path(), &parsed); !s.ok()) {
    return {Status::NotFound("no template: " + s.message()), nullptr};
  }
  render::Dictionary dict;
  FillDashboard(logs, dashboard.api_token(), dict);
  if (const std::string& corrections = dashboard.corrections_url(reach); !corrections.empty()) {
    dict.SetWithoutCopy("CorrectionsURL", corrections);
    dict.ShowSection("HasCorrections");
  }
  dashboard.BeforeRender();
  auto body = std::make_shared<std::string>();
  if (!parsed->Render(dict, body.get())) return {Status::IOError("rendering failed"), std::move(body)};
  return {Status::OK(), std::move(body)};
}

// What the page is kept under: the version of the template's bytes, and
// how it was reached, which decides where it sends corrections. A template
// that could not be read has no version, and keeps no page.
std::string PageVariant(const TemplateBytes& tmpl, PageReach reach) {
  if (!tmpl.status.ok()) return std::string();
  return std::to_string(tmpl.version) + (reach == PageReach::kThroughFront ? "+front" : "");
}

// The page kept for `data` and `tmpl`, or else the one made now, which is
// kept when it is whole.
Page FindOrMakePage(LogStore& store, const DataBytes& data, const TemplateBytes& tmpl,
                    const DashboardTemplate& dashboard, PageReach reach) {
  const std::string variant = PageVariant(tmpl, reach);
  if (SharedReply kept = store.FindReply(data, {kPageRoute, variant})) return {Status::OK(), kept};
  Page made = MakePage(data, tmpl, dashboard, reach);
  if (made.status.ok()) store.KeepReply(data, {kPageRoute, variant}, made.body);
  return made;
}

void ServeDashboard(http::ResponseWriter& w, const http::Request& r, LogStore& store,
                    DashboardTemplate& dashboard) {
  w.SetHeader("Content-Type", kHtml);
  // Every reply of this route carries a policy; one that allows no script
  // until the template's own are known.
  static const std::string kNoScripts = DashboardPolicy({});
  w.SetHeader("Content-Security-Policy", kNoScripts);
  if (r.method() != "GET") return Reply(w, 405, diary::kDashboardMethodNotAllowed);
  // Both files are taken on every request, the data file first, so that an
  // edit shows at once; the page made from both is reused while neither
  // changes.
  DataBytes data;
  if (!store.ReadBytes(&data).ok()) return Reply(w, 500, diary::kDashboardReadFailed);
  TemplateBytes tmpl;
  tmpl.status = dashboard.Read(&tmpl.text, &tmpl.version);
  const PageReach reach = PageReachOf(r);
  Page page = FindOrMakePage(store, data, tmpl, dashboard, reach);
  switch (page.status.code()) {
    case Status::Code::kOk:
      w.SetHeader("Content-Security-Policy", *dashboard.Policy(*tmpl.text, tmpl.version, reach));
      w.WriteShared(std::move(page.body));  // an empty page still fixes the status at 200
      return;
    case Status::Code::kIOError:
      // A page cut short runs its scripts too. What was rendered before the
      // failure goes out, which fixes the status at 200; the 500 then only
      // counts when nothing was rendered.
      w.SetHeader("Content-Security-Policy", *dashboard.Policy(*tmpl.text, tmpl.version, reach));
      if (!page.body->empty()) w.Write(*page.body);
      return Reply(w, 500, diary::kDashboardRenderFailed);
    case Status::Code::kNotFound:
      return Reply(w, 500, diary::kDashboardNoTemplate);
    case Status::Code::kCorruption:
    case Status::Code::kInvalidArgument:
      return Reply(w, 500, diary::kDashboardReadFailed);
  }
}

}  // namespace

void HandlerDashboard(http::ResponseWriter& w, const http::Request& r, LogStore& store,
                      DashboardTemplate& dashboard) {
  AnswerAllocationFailure(diary::kDashboardReadFailed, ServeDashboard, w, r, store, dashboard);
}

bool DashboardMustRender(const http::Request& r, LogStore& store, DashboardTemplate& dashboard) {
  DataBytes data;
  TemplateBytes tmpl;
  if (!store.ReadBytes(&data).ok()) return false;  // answered at once
  tmpl.status = dashboard.Read(&tmpl.text, &tmpl.version);
  return store.FindReply(data, {kPageRoute, PageVariant(tmpl, PageReachOf(r))}) == nullptr;
}

void FillDashboard(const LogList& logs, ApiToken api_token, render::Dictionary& dict) {
  const size_t count = logs ? logs->size() : 0;
  const int64_t minutes = TotalDuration(logs);
  dict.SetInt("Count", static_cast<int64_t>(count));
  dict.SetInt("TotalMinutes", minutes);
  dict.Set("TotalHours", FormatHours(minutes));
  dict.ShowSection(count > 0 ? "HasLogs" : "NoLogs");
  if (api_token == ApiToken::kNone) dict.ShowSection("NoApiToken");
  if (!logs) return;
  // The texts are referred to, not copied: the records outlive the rendering
  // (see the declaration).
  for (const StudyLog& log : *logs) {
    render::Dictionary& row = dict.AddSection("Logs");
    row.SetWithoutCopy("Date", log.Date);
    row.SetWithoutCopy("Subject", log.Subject);
    row.SetWithoutCopy("Theme", log.Theme);
    row.SetInt("Duration", log.Duration);
    row.SetWithoutCopy("Challenge", log.Challenge);
    row.SetInt("ChallengeLevel", log.ChallengeLevel);
  }
}

void HandleRoutes(http::Router& router, LogStore& store, DashboardTemplate& dashboard, IdempotencyKeys& keys,
                  const std::string& token) {
  router.Handle("/dashboard", [&store, &dashboard](http::ResponseWriter& w, const http::Request& r) {
    HandlerDashboard(w, r, store, dashboard);
  });
  auto with_store = [&store](void (*handler)(http::ResponseWriter&, const http::Request&, LogStore&)) {
    return [handler, &store](http::ResponseWriter& w, const http::Request& r) { handler(w, r, store); };
  };
  router.Handle("/api/logs", AuthMiddleware([&store, &keys](http::ResponseWriter& w, const http::Request& r) {
    HandlerLogs(w, r, store, keys);
  }, token));
  router.Handle("/api/skill", AuthMiddleware(with_store(HandlerSkill), token));
}

bool MayBlock(const http::Request& r, LogStore& store, DashboardTemplate& dashboard) {
  // Called by the server outside any handler, where an exception would end
  // the process: memory that runs out while it looks sends the request on to
  // its handler, which answers the route's 500.
  try {
    if (r.method() != "GET" && r.method() != "HEAD") return true;
    return r.method() == "GET" && r.path() == "/dashboard" && DashboardMustRender(r, store, dashboard);
  } catch (const std::bad_alloc&) {
    return true;
  }
}

http::Handler AuthMiddleware(http::Handler next, std::string token) {
  return [next = std::move(next), token = std::move(token)](http::ResponseWriter& w,
                                                            const http::Request& r) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view presented = r.header("Authorization");
    if (token.empty() || !presented.starts_with(kScheme) ||
        !ConstantTimeEquals(presented.substr(kScheme.size()), token)) {
      return Reply(w, 401, diary::kUnauthorized);
    }
    next(w, r);
  };
}

http::AllowedHosts AllowedHostsFromEnvironment() {
  const char* hosts_env = std::getenv("Allowed_Hosts");
  std::vector<std::string> refused_hosts;
  http::AllowedHosts allowed = http::ParseAllowedHosts(hosts_env ? hosts_env : "", &refused_hosts);
  for (const std::string& entry : refused_hosts) {
    http::LogDiagnostic("Allowed_Hosts: \"" + entry + "\" is not a host name; it is left out");
  }
  return allowed;
}

}  // namespace app
