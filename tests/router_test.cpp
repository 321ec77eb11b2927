/*
 * Checks how http::Router treats a request path: CleanPath brings it to a normal form, a path not
 * in that form is answered with a redirect, and a clean one is matched exactly against the
 * registered routes. The fixture registers handlers that note their run in ran_, so a test can
 * tell which handler ran, or that none did. Requests and replies are in-memory fakes, with no
 * connection involved.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include "fake_http.hpp"

#include <map>
#include <string>
#include <vector>

namespace {

// The query is given without its '?', and path is set as the router would see it, so tests can put
// raw spaces or bytes above ASCII in it.
FakeRequest MakeRequest(std::string method, std::string path, std::string query = "") {
  FakeRequest r;
  r.method_ = std::move(method);
  r.path_ = std::move(path);
  r.query_ = std::move(query);
  return r;
}

TEST(RouterCleanPath, Table) {
  // A trailing slash survives only if the input ends in one: "/a/b/.." gives "/a", but "/a/b/../"
  // gives "/a/". A ".." at the root has nothing to remove and is dropped, so the result cannot
  // climb above "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/api//logs", "/api/logs"},
      {"///a///b///", "/a/b/"},
      {"/a/./b/../c/", "/a/c/"},
      {"/../x", "/x"},
      {"/a/../../b", "/b"},
      {"/a/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"/./", "/"},
      {"/..", "/"},
      // Dots that are only part of a name stay.
      {"/...", "/..."},
      {"/a..b/.c/d.", "/a..b/.c/d."},
      {"/dashboard/", "/dashboard/"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(http::CleanPath(in), want) << "CleanPath(\"" << in << "\")";
  }
}

// A router with two routes that record which one ran.
class RouterServe : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/dashboard", [this](http::ResponseWriter& w, const http::Request&) {
      ran_.push_back("dashboard");
      w.Write("page");
    });
    router_.Handle("/api/logs", [this](http::ResponseWriter& w, const http::Request&) {
      ran_.push_back("logs");
      w.Write("logs");
    });
    // Registers a path that is already taken. The handler must not run, and the entry it would
    // leave in ran_ gives it away if it does.
    router_.Handle("/api/logs", [this](http::ResponseWriter&, const http::Request&) {
      ran_.push_back("second registration");
    });
  }

  FakeWriter Serve(const FakeRequest& r) {
    FakeWriter w;
    router_.Serve(w, r);
    return w;
  }

  http::Router router_;
  // Entries pile up over all requests of a test, so a loop that checks one request at a time has
  // to clear it first.
  std::vector<std::string> ran_;
};

TEST_F(RouterServe, ExactPathRunsItsHandlerWhateverTheMethod) {
  for (const char* method : {"GET", "POST", "get", "DELETE"}) {
    ran_.clear();
    FakeWriter w = Serve(MakeRequest(method, "/api/logs", "subject=x"));
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.body, "logs") << method;
    // The first registration wins.
    EXPECT_EQ(ran_, std::vector<std::string>{"logs"}) << method;
  }
}

TEST_F(RouterServe, NearMissesGetThePlainTextNotFound) {
  // These paths are all in clean form already, including those that end in a slash; otherwise the
  // answer would be a redirect instead of 404. They also show that matching is case sensitive and
  // takes neither prefixes nor a trailing slash.
  for (const char* path : {"/", "/api", "/api/", "/api/logs/", "/dashboard/", "/Dashboard",
                           "/dashboardx", "/api/logsx", "/api/logs/x"}) {
    FakeWriter w = Serve(MakeRequest("GET", path));
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    // The whole map is compared, so an additional header fails the test just as a missing one
    // does.
    EXPECT_EQ(w.headers, (std::map<std::string, std::string>{
                             {"Content-Type", "text/plain; charset=utf-8"},
                             {"X-Content-Type-Options", "nosniff"}}))
        << path;
  }
  EXPECT_TRUE(ran_.empty());
}

struct RedirectCase {
  std::string method;
  std::string path;
  std::string query;
  std::string location;
  bool with_body;  // GET and HEAD get a small HTML body
};

TEST_F(RouterServe, PathsNotInCleanFormAreRedirectedBeforeRouting) {
  // The query is carried over unchanged after a '?', so "a%20b" stays as it is. The path is
  // escaped byte by byte where needed: a raw '%' becomes %25, and the two bytes of an accented
  // letter become %C3%A9. A '?' or '#' in the path must be escaped too, or the client would take
  // what follows for a query or fragment.
  const std::vector<RedirectCase> cases = {
      {"GET", "/api//logs", "", "/api/logs", true},
      {"HEAD", "//dashboard", "", "/dashboard", true},
      {"POST", "/api//logs", "", "/api/logs", false},
      {"GET", "/x/../dashboard", "", "/dashboard", true},
      {"GET", "/api/./logs", "subject=a%20b&x=1", "/api/logs?subject=a%20b&x=1", true},
      // Redirected whether or not the clean path has a route.
      {"GET", "/nosuch//", "", "/nosuch/", true},
      {"GET", "/api/logs/.", "", "/api/logs", true},
      // What a URL path cannot hold raw is escaped in the Location.
      {"GET", "/a b//c", "", "/a%20b/c", true},
      {"GET", "//a?b#c\"<>%", "", "/a%3Fb%23c%22%3C%3E%25", true},
      {"GET", "//ok-._~!$&'()*+,;=:@", "", "/ok-._~!$&'()*+,;=:@", true},
      {"GET", "//caf\xc3\xa9", "", "/caf%C3%A9", true},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    FakeWriter w = Serve(MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.Header("Location"), c.location);
    if (c.with_body) {
      EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(w.body.find("Moved Permanently"), std::string::npos);
    } else {
      // For other methods, such as the POST case, the reply is just the status and Location, with
      // no content type for a body that is not there.
      EXPECT_EQ(w.Header("Content-Type"), "");
      EXPECT_EQ(w.body, "");
    }
  }
  EXPECT_TRUE(ran_.empty()) << "a handler ran for a redirected path";
}

TEST_F(RouterServe, RedirectBodyEscapesTheLocationForHtml) {
  FakeWriter w = Serve(MakeRequest("GET", "//a&b'", "q=<x>&y=\"z\""));
  EXPECT_EQ(w.Header("Location"), "/a&b'?q=<x>&y=\"z\"");
  // The header carries the location without HTML escaping, but inside the link's href the same
  // text needs it. Otherwise the double quote in the query would end the attribute and <x> would
  // become a tag.
  EXPECT_EQ(w.body,
            "<a href=\"/a&amp;b&#39;?q=&lt;x&gt;&amp;y=&#34;z&#34;\">Moved Permanently</a>.\n\n");
}

}  // namespace
