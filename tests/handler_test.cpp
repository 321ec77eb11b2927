// Handlers driven with a fake request and writer, for what a real socket
// cannot show easily: the guard's exact decisions and a failing write.

#include "handler.hpp"

#include <filesystem>
#include <string>

#include "fake_http.hpp"
#include "page_scripts.hpp"
#include "test_util.hpp"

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
  for (auto handler : {HandlerLogs, HandlerSkill}) {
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
  const std::string a = page::ScriptHash("a()"), b = page::ScriptHash("b()");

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

}  // namespace
