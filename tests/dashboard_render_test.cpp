// A page that must be rendered holds up no other connection: the service's
// routes and blocking rule on a real server with one network thread, whose
// other connections a render on that thread would keep waiting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "fake_http.hpp"
#include "handler.hpp"
#include "http_server.hpp"
#include "idempotency_keys.hpp"
#include "router.hpp"
#include "test_util.hpp"

using app::DashboardTemplate;
using app::HandleRoutes;
using app::MayBlock;
using base::Status;
using diary::LogStore;
using http::IdempotencyKeys;

namespace {

using namespace std::chrono_literals;

// How long the test waits for what a working server does, however slowly.
// Only a server that holds the reply back waits it out.
constexpr auto kPatience = 60s;
constexpr char kToken[] = "t0ken";

// Sends `request` on a new connection to 127.0.0.1:`port` and returns all
// that comes back before the server closes it (the request asks it to), or
// what came before kPatience passed.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval patience{std::chrono::seconds(kPatience).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + kToken +
         "\r\nConnection: close\r\n\r\n";
}

std::string Body(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// A diary of `count` entries, of which the first 10 are of subject "math".
std::string Diary(int count) {
  std::string diary = "[";
  for (int i = 0; i < count; ++i) {
    diary += std::string(i ? "," : "") + R"({"date":"2026-01-01","subject":")" + (i < 10 ? "math" : "art") +
             R"(","theme":"t)" + std::to_string(i) + R"(","duration":5,"challenge_level":2})";
  }
  return diary + "]\n";
}

// Holds the renders the test asks it to hold, and tells when one arrived.
class RenderGate {
 public:
  void HoldNext() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Called by the rendering thread.
  void Arrive() {
    std::unique_lock lock(mu_);
    if (!hold_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [this] { return released_; });
    ended_ = true;
  }
  // Waits until a render is held.
  bool Held() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [this] { return held_; });
  }
  // True while the render held has neither been released nor given up.
  bool StillHeld() {
    std::lock_guard lock(mu_);
    return held_ && !ended_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false, held_ = false, released_ = false, ended_ = false;
};

TEST(DashboardRender, APageBeingRenderedHoldsUpNoOtherConnection) {
  TempDir dir;
  WriteFile(dir / "studylog.json", Diary(10));
  WriteFile(dir / "dashboard.tmpl", "{{Count}}:{{#Logs}}{{Theme}} {{/Logs}}");
  LogStore store(dir / "studylog.json");
  DashboardTemplate dashboard(dir / "dashboard.tmpl");
  RenderGate gate;
  dashboard.SetBeforeRender([&gate] { gate.Arrive(); });

  IdempotencyKeys keys;
  http::Router router;
  HandleRoutes(router, store, dashboard, keys, kToken);
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.threads = 1;  // every connection shares the one network thread
  options.handler = [&router](http::ResponseWriter& w, const http::Request& r) { router.Serve(w, r); };
  options.may_block = [&store, &dashboard](const http::Request& r) { return MayBlock(r, store, dashboard); };
  std::promise<uint16_t> listening;
  options.on_listening = [&listening](uint16_t port) { listening.set_value(port); };
  http::Server server(options);
  std::future<Status> serving = std::async(std::launch::async, [&server] {
    bool closed = false;
    return server.ListenAndServe(&closed);
  });
  std::future<uint16_t> bound = listening.get_future();
  ASSERT_EQ(bound.wait_for(kPatience), std::future_status::ready);
  const uint16_t port = bound.get();

  EXPECT_EQ(Body(Exchange(port, Get("/dashboard"))).substr(0, 6), "10:t0 ");
  FakeRequest page;
  page.path_ = "/dashboard";
  EXPECT_FALSE(MayBlock(page, store, dashboard)) << "the page is kept: sent from the network thread";

  // A change: the next page is rendered anew, from 20,000 entries, and held.
  WriteFile(dir / "studylog.json", Diary(20000));
  EXPECT_TRUE(MayBlock(page, store, dashboard));
  gate.HoldNext();
  std::future<std::string> held =
      std::async(std::launch::async, [port] { return Exchange(port, Get("/dashboard")); });
  ASSERT_TRUE(gate.Held());
  // Answered while the page is still being rendered.
  const std::string listing = Exchange(port, Get("/api/logs?subject=math"));
  EXPECT_EQ(listing.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(listing), Diary(10)) << "the 10 entries of math, in the listing's compact form";
  EXPECT_TRUE(gate.StillHeld()) << "the listing waited for the render";
  gate.Release();
  const std::string rendered = Body(held.get());
  EXPECT_EQ(rendered.substr(0, 9), "20000:t0 ");
  EXPECT_NE(rendered.find("t19999 "), std::string::npos);

  EXPECT_TRUE(server.Shutdown(std::chrono::milliseconds(kPatience)).ok());
  EXPECT_TRUE(serving.get().ok());
}

}  // namespace
