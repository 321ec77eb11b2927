// Handlers driven with a fake request and writer, for what a real socket
// cannot show easily: the guard's exact decisions and a failing write.

#include "handler.hpp"

#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "fake_http.hpp"
#include "page_scripts.hpp"
#include "test_util.hpp"

using app::ApiToken;
using app::AuthMiddleware;
using app::DashboardTemplate;
using app::HandlerDashboard;
using app::HandlerLogs;
using app::HandlerSkill;
using diary::LogStore;
using http::IdempotencyKeys;

namespace {

TEST(AuthMiddleware, OnlyTheExactBearerTokenPasses) {
  struct Case {
    const char* token;
    const char* authorization;  // nullptr: no header
    bool passes;
  };
  const Case cases[] = {
      {"tok", "Bearer tok", true},
      {"tok", nullptr, false},
      {"tok", "", false},
      {"tok", "bearer tok", false},
      {"tok", "Bearer  tok", false},
      {"tok", "Bearer tok extra", false},
      {"tok", "Bearer to", false},
      {"tok", "Bearer tokk", false},
      {"tok", "Basic tok", false},
      {"tok", "Bearer", false},
      {"", "Bearer ", false},  // an empty token refuses everything
      {"", nullptr, false},
      {"tok ", "Bearer tok ", true},  // header trimming happens in the server, not here
  };
  for (const Case& c : cases) {
    bool reached = false;
    http::Handler guarded = AuthMiddleware(
        [&](http::ResponseWriter& w, const http::Request&) {
          reached = true;
          w.Write("ok");
        },
        c.token);
    FakeRequest r;
    if (c.authorization) r.headers_["Authorization"] = c.authorization;
    FakeWriter w;
    guarded(w, r);
    EXPECT_EQ(reached, c.passes) << c.token << " / " << (c.authorization ? c.authorization : "(none)");
    if (!c.passes) {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, R"({"error":"unauthorized"})");
      EXPECT_TRUE(w.headers.empty()) << "the guard sets no header of its own";
    }
  }
}

TEST(Handlers, FailedSendOfTheListAddsTheErrorAfterTheFixedStatus) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, R"([{"date":"d","subject":"s"}])");
  IdempotencyKeys keys;
  auto logs = [&keys](http::ResponseWriter& w, const http::Request& r, LogStore& store) {
    HandlerLogs(w, r, store, keys);
  };
  for (std::function<void(http::ResponseWriter&, const http::Request&, LogStore&)> handler :
       {std::function(logs), std::function(HandlerSkill)}) {
    FakeRequest r;
    FakeWriter w;
    w.fail_writes = true;
    LogStore store(file);
    handler(w, r, store);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.late_status);
    EXPECT_EQ(w.headers["Content-Type"], "application/json");
  }
}

// Memory that runs out while a reply is made gets the route's own 500 as
// long as no status is fixed; after that, the failure goes on to the server,
// which closes the connection.
TEST(Handlers, AllocationFailureAnswersTheRoutesErrorUntilTheStatusIsFixed) {
  // A request that throws where the handler first reads what it asks for.
  struct ThrowingRequest : FakeRequest {
    bool method_throws = false;
    std::string_view method() const override {
      if (method_throws) throw std::bad_alloc();
      return method_;
    }
    std::string_view raw_query() const override { throw std::bad_alloc(); }
    std::string_view body() const override { throw std::bad_alloc(); }
  };
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "templates");
  WriteFile(dir / "studylog.json", "[]");
  WriteFile(dir / "templates/dashboard.tmpl", "page");
  LogStore store(dir / "studylog.json");
  DashboardTemplate dashboard(dir / "templates/dashboard.tmpl");
  IdempotencyKeys keys;
  struct Case {
    const char* method;  // nullptr: reading the method runs out of memory
    std::function<void(http::ResponseWriter&, const http::Request&)> handler;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"GET", [&](auto& w, auto& r) { HandlerLogs(w, r, store, keys); }, "Failed read the logs", "application/json"},
      {"POST", [&](auto& w, auto& r) { HandlerLogs(w, r, store, keys); }, R"({"error":"The newlog can't append"})",
       "application/json"},
      {nullptr, [&](auto& w, auto& r) { HandlerSkill(w, r, store); }, R"({"error":"Don't read the logs"})",
       "application/json"},
      {nullptr, [&](auto& w, auto& r) { HandlerDashboard(w, r, store, dashboard); }, "Failed read the logs",
       "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    ThrowingRequest r;
    r.method_throws = c.method == nullptr;
    if (c.method) r.method_ = c.method;
    FakeWriter w;
    c.handler(w, r);
    EXPECT_EQ(w.status, 500) << c.body;
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers["Content-Type"], c.type) << c.body;
  }
  // The server asks where a request runs outside any handler: there the
  // failure sends it on to its handler rather than out of the server.
  ThrowingRequest throwing;
  throwing.method_throws = true;
  EXPECT_TRUE(MayBlock(throwing, store, dashboard));

  // A writer that runs out of memory as the body goes in, after the status.
  struct ThrowingWriter : FakeWriter {
    bool Write(std::string_view data) override {
      FakeWriter::Write(data);
      throw std::bad_alloc();
    }
    bool WriteShared(std::shared_ptr<const std::string> data) override { return Write(*data); }
  };
  const std::function<void(http::ResponseWriter&, const http::Request&)> handlers[] = {
      [&](auto& w, auto& r) { HandlerLogs(w, r, store, keys); },
      [&](auto& w, auto& r) { HandlerSkill(w, r, store); },
  };
  for (const auto& handler : handlers) {
    FakeRequest r;
    ThrowingWriter w;
    EXPECT_THROW(handler(w, r), std::bad_alloc);
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(w.late_status);
  }
  FakeRequest r;
  ThrowingWriter w;
  EXPECT_THROW(HandlerDashboard(w, r, store, dashboard), std::bad_alloc);
  EXPECT_EQ(w.status, 200);
}

TEST(Handlers, DashboardReadsTheDataFileBeforeTheTemplate) {
  TempDir dir;  // neither a data file nor a template here
  FakeRequest r;
  FakeWriter w;
  LogStore store(dir / "studylog.json");
  DashboardTemplate dashboard(dir / "templates/dashboard.tmpl");
  HandlerDashboard(w, r, store, dashboard);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed read the logs");
  EXPECT_EQ(w.headers["Content-Type"], "text/html; charset=utf-8");
}

// A data file that can be read but holds no diary is what the reply names
// too, whatever the template; the template's failures count only beside a
// good data file. Each case on a fresh store and template, and then again
// once a good page was kept, which must not stand in for either failure.
TEST(Handlers, DashboardNamesTheDataFileFirstThenTheTemplate) {
  const std::string good_data = R"([{"date":"d","subject":"s","duration":1,"challenge_level":1}])";
  const std::string good_template = "<p>{{#Logs}}{{Subject}}{{/Logs}}</p>";
  struct Case {
    const char* data;       // nullptr: the good data file
    const char* tmpl;       // nullptr: no template file
    bool template_is_good;  // overrides `tmpl`
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"[{", nullptr, false, 500, "Failed read the logs"},
      {"{\"a\":1}", "{{#Unclosed}}", false, 500, "Failed read the logs"},
      {"[{", nullptr, true, 500, "Failed read the logs"},
      {nullptr, nullptr, false, 500, "Failed find the template file"},
      {nullptr, "{{#Unclosed}}", false, 500, "Failed find the template file"},
      {nullptr, "<p>{{V:none}}</p>", false, 500, "Failed find the template file"},
      {nullptr, nullptr, true, 200, "<p>s</p>"},
  };
  for (const Case& c : cases) {
    for (bool after_a_kept_page : {false, true}) {
      TempDir dir;
      const std::string data = dir / "studylog.json", tmpl = dir / "dashboard.tmpl";
      LogStore store(data);
      DashboardTemplate dashboard(tmpl);
      if (after_a_kept_page) {
        WriteFile(data, good_data);
        WriteFile(tmpl, good_template);
        FakeRequest r;
        FakeWriter w;
        HandlerDashboard(w, r, store, dashboard);
        ASSERT_EQ(w.body, "<p>s</p>");
        std::filesystem::remove(tmpl);
      }
      WriteFile(data, c.data ? c.data : good_data);
      if (c.template_is_good) WriteFile(tmpl, good_template);
      else if (c.tmpl) WriteFile(tmpl, c.tmpl);
      FakeRequest r;
      FakeWriter w;
      HandlerDashboard(w, r, store, dashboard);
      const std::string what = std::string(c.data ? c.data : "good data") + " / " +
                               (c.template_is_good ? "good template" : c.tmpl ? c.tmpl : "no template") +
                               (after_a_kept_page ? ", after a kept page" : "");
      EXPECT_EQ(w.status, c.status) << what;
      EXPECT_EQ(w.body, c.body) << what;
    }
  }
}

// The page reaches the writer in pieces as it is expanded: all of it, in
// order, and an empty page still as a 200.
TEST(Handlers, DashboardPageArrivesWholeWhateverItsSize) {
  std::string entries, rows;
  for (int i = 0; i < 2000; ++i) {
    entries += std::string(i ? "," : "") + R"({"date":"d","subject":"s<)" + std::to_string(i) +
               R"(","theme":"t","duration":1,"challenge_level":1})";
    rows += "<p>s&lt;" + std::to_string(i) + "</p>\n";
  }
  struct Case {
    const char* what;
    std::string tmpl;
    std::string expected;
  };
  const Case cases[] = {
      {"empty page", "", ""},
      {"page far larger than a piece", "<h1>{{Count}}</h1>\n{{#Logs}}<p>{{Subject}}</p>\n{{/Logs}}end",
       "<h1>2000</h1>\n" + rows + "end"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "templates");
    WriteFile(dir / "templates/dashboard.tmpl", c.tmpl);
    WriteFile(dir / "studylog.json", "[" + entries + "]");
    FakeRequest r;
    FakeWriter w;
    LogStore store(dir / "studylog.json");
    DashboardTemplate dashboard(dir / "templates/dashboard.tmpl");
    HandlerDashboard(w, r, store, dashboard);
    EXPECT_EQ(w.status, 200) << c.what;
    EXPECT_FALSE(w.late_status) << c.what;
    EXPECT_EQ(w.body, c.expected) << c.what;
  }
}

// The page is told whether the service has an API token by the dashboard
// it is served from, on every request, also from the page kept for it.
TEST(Handlers, DashboardShowsNoApiTokenOnlyWhenThereIsNone) {
  for (const auto& [api_token, expected] : {std::pair{ApiToken::kSetUp, "<p>s</p>"},
                                            std::pair{ApiToken::kNone, "<p>s</p>none"}}) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "templates");
    WriteFile(dir / "templates/dashboard.tmpl", "<p>{{#Logs}}{{Subject}}{{/Logs}}</p>{{#NoApiToken}}none{{/NoApiToken}}");
    WriteFile(dir / "studylog.json", R"([{"date":"d","subject":"s","duration":1,"challenge_level":1}])");
    LogStore store(dir / "studylog.json");
    DashboardTemplate dashboard(dir / "templates/dashboard.tmpl", api_token);
    for (int request = 0; request < 2; ++request) {
      FakeRequest r;
      FakeWriter w;
      HandlerDashboard(w, r, store, dashboard);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, expected) << "request " << request;
    }
  }
}

// Every reply of the page carries a policy that allows the template's own
// scripts by their hashes and nothing else, follows an edit of the template
// on the next request, and allows no script at all when there is no
// template to take them from.
TEST(Handlers, DashboardPolicyAllowsExactlyTheTemplatesScripts) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "templates");
  WriteFile(dir / "studylog.json", R"([{"date":"d","subject":"s","theme":"t","duration":1,"challenge_level":1}])");
  LogStore store(dir / "studylog.json");
  DashboardTemplate dashboard(dir / "templates/dashboard.tmpl");
  auto policy = [&]() {
    FakeRequest r;
    FakeWriter w;
    HandlerDashboard(w, r, store, dashboard);
    return std::make_pair(w.status, w.Header("Content-Security-Policy"));
  };
  auto expected = [](const std::string& scripts) {
    return "default-src 'none'; script-src " + scripts +
           "; style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
           "worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
           "frame-ancestors 'none'";
  };
  const std::string a = render::ScriptHash("a()"), b = render::ScriptHash("b()");

  WriteFile(dir / "templates/dashboard.tmpl", "<script>a()</script><p>{{Subject}}</p>");
  EXPECT_EQ(policy(), std::make_pair(200, expected(a)));
  EXPECT_EQ(policy(), std::make_pair(200, expected(a))) << "the page kept from the first request";
  WriteFile(dir / "templates/dashboard.tmpl",
            "<script>b()</script><script>a()</script><script>var s = '{{Subject}}';</script>");
  EXPECT_EQ(policy(), std::make_pair(200, expected(b + " " + a)));
  WriteFile(dir / "templates/dashboard.tmpl", "<p>{{Subject}}</p>");
  EXPECT_EQ(policy(), std::make_pair(200, expected("'none'")));
  std::filesystem::remove(dir / "templates/dashboard.tmpl");
  EXPECT_EQ(policy(), std::make_pair(500, expected("'none'")));
}

// Told where the correction server listens, the page may connect to exactly
// that origin besides its own, and its template learns the address. A page
// reached through a front (Forwarded) is on the front's origin, which
// passes the address's path on: it is given the path and no other origin.
// Each case asks straight, through the front and straight again with one
// store, so a page kept for one way is never served the other.
TEST(Handlers, TheCorrectionServersOriginJoinsThePagesPolicy) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "templates");
  WriteFile(dir / "studylog.json", "[]");
  WriteFile(dir / "templates/dashboard.tmpl",
            "<script>a()</script>[{{CorrectionsURL}}]{{#HasCorrections}} on{{/HasCorrections}}");
  const std::string a = render::ScriptHash("a()");
  struct Seen {
    std::string connect;
    std::string page;
  };
  const struct {
    const char* given;  // nullptr: not set
    Seen direct, front;
  } cases[] = {
      {nullptr, {"connect-src 'self';", "<script>a()</script>[]"}, {"connect-src 'self';", "<script>a()</script>[]"}},
      {"http://127.0.0.1:8082/corrections",
       {"connect-src 'self' http://127.0.0.1:8082;", "<script>a()</script>[http://127.0.0.1:8082/corrections] on"},
       {"connect-src 'self';", "<script>a()</script>[/corrections] on"}},
      {"HTTPS://Diary.Home.arpa:8443/c?x=1",
       {"connect-src 'self' https://diary.home.arpa:8443;", "<script>a()</script>[HTTPS://Diary.Home.arpa:8443/c?x=1] on"},
       {"connect-src 'self';", "<script>a()</script>[/c?x=1] on"}},
      {"/corrections", {"connect-src 'self';", "<script>a()</script>[/corrections] on"},
       {"connect-src 'self';", "<script>a()</script>[/corrections] on"}},
  };
  for (const auto& test : cases) {
    LogStore store(dir / "studylog.json");  // keeps no page of another case
    DashboardTemplate dashboard(dir / "templates/dashboard.tmpl");
    if (test.given != nullptr) {
      app::CorrectionsAddress address;
      ASSERT_TRUE(app::ParseCorrectionsUrl(test.given, &address).ok()) << test.given;
      dashboard.SetCorrections(address);
    }
    for (const bool through_front : {false, true, false}) {
      const Seen& seen = through_front ? test.front : test.direct;
      FakeRequest r;
      if (through_front) r.headers_["Forwarded"] = "proto=https;host=\"diary.home.arpa\"";
      FakeWriter w;
      HandlerDashboard(w, r, store, dashboard);
      const std::string asked = std::string(test.given ? test.given : "unset") + (through_front ? " (front)" : "");
      EXPECT_EQ(w.status, 200) << asked;
      EXPECT_EQ(w.body, seen.page) << asked;
      EXPECT_EQ(w.Header("Content-Security-Policy"),
                "default-src 'none'; script-src " + a + "; style-src 'unsafe-inline'; img-src 'self' data:; " +
                    seen.connect + " worker-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
                    "frame-ancestors 'none'")
          << asked;
    }
  }
  for (const char* bad : {"127.0.0.1:8082", "http://127.0.0.1:8082", "//evil.example/c", "ftp://h/c",
                          "http://h/c d", "http://h/c;script-src *", "http://h:x/c", "corrections", ""}) {
    app::CorrectionsAddress address{"kept", "", "kept"};
    EXPECT_TRUE(app::ParseCorrectionsUrl(bad, &address).IsInvalidArgument()) << bad;
    EXPECT_EQ(address.url, "kept") << bad;
  }
}

}  // namespace
