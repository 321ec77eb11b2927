// Handlers driven with a fake request and writer, for what a real socket
// cannot show easily: the guard's exact decisions and a failing write.

#include "handler.hpp"

#include <string>

#include "fake_http.hpp"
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
    handler(w, r, file);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.late_status);
    EXPECT_EQ(w.headers["Content-Type"], "application/json");
  }
}

TEST(Handlers, DashboardReadsTheDataFileBeforeTheTemplate) {
  TempDir dir;  // neither a data file nor a template here
  FakeRequest r;
  FakeWriter w;
  HandlerDashboard(w, r, dir / "studylog.json");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Failed read the logs");
  EXPECT_EQ(w.headers["Content-Type"], "text/html; charset=utf-8");
}

}  // namespace
