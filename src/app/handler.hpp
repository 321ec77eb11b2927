#pragma once
// The route handlers and the bearer-token guard. Every failure maps to one
// fixed status and body; store errors never reach the client.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "file_watch.hpp"
#include "host_check.hpp"
#include "http_exchange.hpp"
#include "idempotency_keys.hpp"
#include "page.hpp"
#include "router.hpp"
#include "storage.hpp"

namespace app {

using base::Status;
using diary::LogList;
using diary::LogStore;
using http::IdempotencyKeys;
using store::FileSnapshot;

// GET lists (optionally ?subject=...), POST adds; other methods get 405.
// A POST with an Idempotency-Key header is answered from `keys` when the
// same entry was already added under that key.
void HandlerLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store, IdempotencyKeys& keys);
void HandlerGetLogs(http::ResponseWriter& w, const http::Request& r, LogStore& store);
void HandlerPostlog(http::ResponseWriter& w, const http::Request& r, LogStore& store, IdempotencyKeys& keys);

// GET: the summary of the whole diary.
void HandlerSkill(http::ResponseWriter& w, const http::Request& r, LogStore& store);

// Whether the service has an API token to check requests against. Without
// one the guard refuses every request, so the page says that no token is
// set up instead of asking for one.
enum class ApiToken { kSetUp, kNone };

// The ApiToken that AuthMiddleware's `token` stands for.
ApiToken ApiTokenOf(const std::string& token);

// Where the page sends corrections of entries: `url` as the service was
// told (a path, or an http or https URL with a path), `origin` the URL's
// origin, lower-cased (empty for a path), and `path` its path.
struct CorrectionsAddress {
  std::string url;
  std::string origin;
  std::string path;
};

// How a request for the page reached the service: straight, or through a
// front (nginx) that says so with a Forwarded header. Behind a front the
// page is on the front's origin, where the front passes corrections on.
enum class PageReach { kDirect = 0, kThroughFront = 1 };
PageReach PageReachOf(const http::Request& r);

// The dashboard's template file, read afresh for each request (an edit
// shows at once), and the Content-Security-Policy that lets the page's own
// scripts run. Safe to use from many threads. A page kept in a LogStore is
// known by this object's version of the template's bytes, so a store's
// pages come from one DashboardTemplate, which outlives their use; what it
// tells the page about the API token is fixed with it, for the same reason.
class DashboardTemplate {
 public:
  // Where the service finds the template: beside the data file.
  static constexpr const char* kServicePath = "templates/dashboard.tmpl";

  explicit DashboardTemplate(std::string path = kServicePath, ApiToken api_token = ApiToken::kSetUp);

  const std::string& path() const { return snapshot_.path(); }
  ApiToken api_token() const { return api_token_; }

  // The file's bytes as they are now and their version: equal versions
  // stand for equal bytes. Errors: those of render::ReadTemplateFile.
  Status Read(std::shared_ptr<const std::string>* text, uint64_t* version);

  // The policy allowing exactly the inline scripts of `text`, the bytes Read
  // gave with `version`, for a page reached as `reach`; worked out again
  // only for a new version, since hashing the template is far slower than
  // sending a page already made.
  std::shared_ptr<const std::string> Policy(const std::string& text, uint64_t version, PageReach reach);

  // Runs `hook` on the thread that renders a page, just before it renders;
  // for tests that hold a rendering to see what else goes on meanwhile.
  // Set it before serving.
  void SetBeforeRender(std::function<void()> hook) { before_render_ = std::move(hook); }
  void BeforeRender() const;

  // Where the page sends corrections of entries (see ParseCorrectionsUrl).
  // Set before serving; without it the page is told of no correction
  // server.
  void SetCorrections(CorrectionsAddress address) { corrections_ = std::move(address); }

  // The address the template of a page reached as `reach` sees as
  // CorrectionsURL, with the section HasCorrections shown: the one set, or
  // behind a front its path on the page's own origin, where the front
  // passes corrections on. Empty when none is set.
  const std::string& corrections_url(PageReach reach) const;

 private:
  // The policy of pages reached one way, for one version of the template.
  struct KeptPolicy {
    uint64_t version = 0;
    std::shared_ptr<const std::string> text;
  };

  std::function<void()> before_render_;
  CorrectionsAddress corrections_;
  const ApiToken api_token_;
  FileSnapshot snapshot_;
  std::mutex policy_mu_;
  KeptPolicy policies_[2];  // by PageReach; guarded by policy_mu_
};

// GET: the HTML page rendered from the template with the diary's entries.
// The data file is read first, then the template, then the page is found
// among the replies kept or made.
void HandlerDashboard(http::ResponseWriter& w, const http::Request& r, LogStore& store,
                      DashboardTemplate& dashboard);

// True when GET /dashboard (the request `r`) would have to render the page
// now, because no page is kept for the files' current bytes. Quick: it waits for nothing
// but the rename of an append. A change that lands between this look and
// the handler's own renders that one page where the handler runs.
bool DashboardMustRender(const http::Request& r, LogStore& store, DashboardTemplate& dashboard);

// Reads the address of the correction server as the page is to call it
// (the environment variable Corrections_URL) into `*address`: a path on the
// page's own origin, such as "/corrections" behind a front that passes it
// on, or an http or https URL of another origin, such as
// "http://127.0.0.1:8082/corrections". Fails (InvalidArgument) for anything
// else, leaving `*address` as it was.
Status ParseCorrectionsUrl(std::string_view value, CorrectionsAddress* address);

// The data the dashboard template sees: a section `Logs` per entry (Date,
// Subject, Theme, Duration, Challenge, ChallengeLevel), `Count`,
// `TotalMinutes`, `TotalHours`, the section `HasLogs` or `NoLogs`, and the
// section `NoApiToken` when `api_token` is kNone (the token itself never
// reaches the page). `dict` refers to the records' texts without copying
// them, so `logs` must outlive it; a temporary list is refused at compile
// time.
void FillDashboard(const LogList& logs, ApiToken api_token, render::Dictionary& dict);
void FillDashboard(LogList&& logs, ApiToken api_token, render::Dictionary& dict) = delete;

// The service's routes: /dashboard, and /api/logs and /api/skill behind the
// token guard; POSTs to /api/logs are told apart by their keys in `keys`.
void HandleRoutes(http::Router& router, LogStore& store, DashboardTemplate& dashboard, IdempotencyKeys& keys,
                  const std::string& token);

// Whether the handler of `r` may wait or take long, and so runs on a
// blocking thread (http::ServerOptions::may_block): anything but a read may
// rewrite the data file and wait for the disk, and a page that must be
// rendered takes milliseconds on a large diary. Either would hold up the
// other connections of a network thread; a read that finds its reply kept,
// or answers an error, does not. Never throws: where memory runs out it says
// true, and the handler answers.
bool MayBlock(const http::Request& r, LogStore& store, DashboardTemplate& dashboard);

// Runs `next` only for requests whose Authorization header is exactly
// "Bearer " followed by `token`; refuses everything when `token` is empty.
http::Handler AuthMiddleware(http::Handler next, std::string token);

// The names other than addresses and localhost under which the service (and
// the correction server beside it) is reached: the environment variable
// Allowed_Hosts, read by http::ParseAllowedHosts. Each member left out is
// noted on standard error.
http::AllowedHosts AllowedHostsFromEnvironment();

}  // namespace app
