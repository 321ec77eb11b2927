// Handlers driven with a fake request and writer, for what a real socket
// cannot show easily: the guard's exact decisions and a failing write.

#include "handler.hpp"

#include <map>
#include <string>

#include "test_util.hpp"

namespace {

struct FakeRequest : http::Request {
  std::string method_ = "GET", path_ = "/", query_, body_;
  std::map<std::string, std::string> headers_;
  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::string_view raw_query() const override { return query_; }
  std::string_view header(std::string_view name) const override {
    auto it = headers_.find(std::string(name));
    return it == headers_.end() ? std::string_view() : std::string_view(it->second);
  }
  std::string_view body() const override { return body_; }
  bool body_over_limit() const override { return false; }
};

// Fixes the status like the real writer; can be told to fail every write.
struct FakeWriter : http::ResponseWriter {
  int status = 0;
  bool late_status = false;
  bool fail_writes = false;
  std::map<std::string, std::string> headers;
  std::string body;
  void SetHeader(std::string_view n, std::string_view v) override {
    if (status == 0) headers[std::string(n)] = v;
  }
  void WriteHeader(int s) override {
    if (status == 0) {
      status = s;
    } else {
      late_status = true;
    }
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    if (fail_writes) return false;
    body += data;
    return true;
  }
};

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
