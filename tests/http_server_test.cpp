#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using base::Status;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that a working server does, however
// slowly: bytes of a reply, a close, a handler reaching a gate. Only a
// server that hangs or has stopped waits it out, so it must lie far beyond
// what a sanitizer build on a busy machine takes; a test never passes or
// fails by how close to it an event comes.
constexpr auto kPatience = 60s;

// ---------------------------------------------------------------------------
// A reply as read off the wire.
struct Reply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of `name` (exact case, as the server writes it).
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
};

// A blocking client socket on 127.0.0.1 that speaks raw bytes. Every read
// waits at most kPatience, so a broken server fails a test instead of
// hanging it.
class RawClient {
 public:
  // Connects to 127.0.0.1, or to [::1] when `ipv6`; `before_connect` runs
  // once the socket exists, with its descriptor.
  explicit RawClient(uint16_t port, bool ipv6 = false,
                     const std::function<void(int fd)>& before_connect = {}) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (before_connect) before_connect(fd_);
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // The port of this end of the connection.
  uint16_t local_port() const {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply; for a reply to HEAD the body is not read. Fails the
  // test (and returns status 0) when the connection ends first.
  Reply ReadReply(bool head_request = false) {
    Reply reply;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        ADD_FAILURE() << "connection ended before a reply head; got: " << pending_;
        return reply;
      }
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    reply.status_line = head.substr(0, line_end);
    reply.status = std::stoi(reply.status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end - start);
      size_t colon = line.find(": ");
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (head_request || reply.status == 100) return reply;
    size_t length = std::stoul(reply.Header("Content-Length"));
    while (pending_.size() < length) {
      if (!Fill()) {
        ADD_FAILURE() << "connection ended inside a reply body";
        return reply;
      }
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  // The next reply, or nullopt when the connection ends before a whole
  // reply head (what did arrive stays in pending()).
  std::optional<Reply> ReplyOrEnd() {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    return ReadReply();
  }

  // Waits up to `limit` for the server to end the connection, with no byte
  // arriving first. Returns how long that took, or nullopt.
  std::optional<Clock::duration> WaitForClose(Clock::duration limit = kPatience) {
    Clock::time_point start = Clock::now();
    while (Clock::now() - start < limit) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char c;
      ssize_t n = recv(fd_, &c, 1, 0);
      if (n > 0) {
        pending_.push_back(c);
        return std::nullopt;
      }
      return Clock::now() - start;
    }
    return std::nullopt;
  }

  // True when nothing arrives and the connection stays open for `quiet`.
  bool StaysOpenAndQuiet(Clock::duration quiet) {
    pollfd p{fd_, POLLIN, 0};
    return pending_.empty() &&
           poll(&p, 1, static_cast<int>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count())) ==
               0;
  }

  // Reads and counts bytes until the server ends the connection (`closed`
  // then true) or kPatience passes.
  size_t ReadUntilClosed(bool* closed) {
    size_t total = pending_.size();
    pending_.clear();
    *closed = false;
    Clock::time_point start = Clock::now();
    char chunk[65536];
    while (Clock::now() - start < kPatience) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      total += static_cast<size_t>(n);
    }
    return total;
  }

  // Whatever arrived so far and was not part of a reply.
  const std::string& pending() const { return pending_; }

  // Waits for some bytes and keeps them in pending(); false when the
  // connection ended or kPatience passed first.
  bool ReceiveSome() { return Fill(); }

  // Goes away in the middle of a reply: ends its side of the connection
  // first, then closes with the reply unread. The server's side is then
  // half closed when the reset comes, so its next send fails with a broken
  // pipe, the error that also raises SIGPIPE unless the sender prevents it.
  void LeaveWithReplyUnread() {
    shutdown(fd_, SHUT_WR);
    close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
      return false;
    }
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// A client's receive buffer of a fixed size (the kernel doubles it, and
// never grows a buffer set this way), so that what a connection holds of a
// reply its client does not read is bounded; large enough that reading what
// is left after the server stops sending stays quick.
constexpr int kClientReceiveBuffer = 256 << 10;
void FixedReceiveBuffer(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer, sizeof kClientReceiveBuffer);
}

// A reply length that a connection cannot hold when its client has a
// FixedReceiveBuffer and stops reading: the kernel grows a send buffer at
// most to the last figure of net.ipv4.tcp_wmem; the client's buffer comes
// on top, and a mebibyte for what the client has read and the kernel's
// slack. Such a reply is still being sent when its client stalls or leaves,
// however slow the build, and copying it stays quick. 0 when the figure
// cannot be read.
size_t MoreThanAConnectionHolds() {
  std::ifstream tcp_wmem("/proc/sys/net/ipv4/tcp_wmem");
  size_t smallest = 0, initial = 0, largest = 0;
  if (!(tcp_wmem >> smallest >> initial >> largest)) return 0;
  return largest + 2 * kClientReceiveBuffer + (1 << 20);
}

// The row of /proc/net/tcp for the IPv4 socket from `local_port` to
// `remote_port` (0 for a listening socket): its state ("01" established,
// "0A" listening) and its receive queue, which for a listening socket is the
// number of connections not yet accepted. State "" when there is none.
struct TcpRow {
  std::string state;
  unsigned long receive_queue = 0;
};
TcpRow FindTcpRow(uint16_t local_port, uint16_t remote_port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char local[8], remote[8];
  snprintf(local, sizeof local, ":%04X", local_port);
  snprintf(remote, sizeof remote, ":%04X", remote_port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    if (local_address.ends_with(local) && remote_address.ends_with(remote)) {
      return {state, std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)};
    }
  }
  return {};
}

// Whether the server's end of a loopback connection is still open as the
// kernel sees it. Once the server has closed it, what it had queued may
// still be on its way: this tells a close that the client cannot see
// without reading.
bool ServerEndEstablished(uint16_t server_port, uint16_t client_port) {
  return FindTcpRow(server_port, client_port).state == "01";
}

// Waits until the server has accepted every connection made to it so far.
bool AllAccepted(uint16_t server_port) {
  Clock::time_point start = Clock::now();
  while (Clock::now() - start < kPatience) {
    TcpRow listening = FindTcpRow(server_port, 0);
    if (listening.state == "0A" && listening.receive_queue == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// ---------------------------------------------------------------------------
// A Server on 127.0.0.1:0 served from a thread of its own, with short time
// limits so that the limits can be watched in a test.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = ShortLimits()) {
    options.address = options.address.empty() ? "127.0.0.1:0" : options.address;
    options.handler = std::move(handler);
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    std::promise<uint16_t> listening;
    std::future<uint16_t> port = listening.get_future();
    options.on_listening = [&listening](uint16_t p) { listening.set_value(p); };
    server_ = std::make_unique<http::Server>(std::move(options));
    serving_ = std::async(std::launch::async, [this] {
      Status s = server_->ListenAndServe(&closed_);
      return s;
    });
    if (port.wait_for(kPatience) == std::future_status::ready) port_ = port.get();
  }

  // A graceful stop must succeed at the end of every test: a connection
  // left behind, or posted work that never runs, shows up here.
  ~TestServer() {
    Status stopped = server_->Shutdown(std::chrono::milliseconds(kPatience));
    EXPECT_TRUE(stopped.ok()) << "Shutdown at the end of the test: " << stopped.message();
    if (serving_.valid()) serving_.wait();
  }

  static http::ServerOptions ShortLimits() {
    http::ServerOptions o;
    o.read_header_timeout = 300ms;
    o.read_timeout = 600ms;
    o.write_timeout = 600ms;
    o.idle_timeout = 400ms;
    o.threads = 4;
    return o;
  }

  // No time limits at all, for every test that does not watch them: a slow
  // (sanitizer) build on a busy machine then only takes longer, where even
  // the first request could outlast ShortLimits.
  static http::ServerOptions NoTimeLimits() {
    http::ServerOptions o = ShortLimits();
    o.read_header_timeout = o.read_timeout = o.write_timeout = o.idle_timeout = 0ms;
    return o;
  }

  uint16_t port() const { return port_; }
  http::Server& server() { return *server_; }

  // What ListenAndServe returned; waits for it.
  Status ServeResult(bool* closed) {
    Status s = serving_.get();
    *closed = closed_;
    return s;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<Status> serving_;
  bool closed_ = false;
  uint16_t port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Answers with what it saw of the request, or acts on the path.
void EchoHandler(http::ResponseWriter& w, const http::Request& r) {
  std::string path(r.path());
  if (path == "/empty") return;
  if (path == "/typed") {
    w.SetHeader("Content-Type", "application/json");
    w.Write("{}");
    return;
  }
  if (path == "/late") {
    w.SetHeader("X-Before", "kept");
    w.WriteHeader(201);
    w.SetHeader("X-After", "dropped");
    w.Write("a");
    w.WriteHeader(500);
    w.Write("b");
    return;
  }
  if (path == "/owned") {  // taken over whole, then added to
    w.WriteOwned(std::string(100000, 'x'));
    w.WriteOwned("yz");
    return;
  }
  if (path == "/owned-after-write") {
    w.Write("a");
    w.WriteOwned("bc");
    return;
  }
  if (path == "/shared") {  // sent from where it is kept, then added to
    static const auto kShared = std::make_shared<const std::string>(100000, 's');
    w.WriteShared(kShared);
    w.Write("yz");
    return;
  }
  if (path == "/shared-after-write") {
    w.Write("a");
    w.WriteShared(std::make_shared<const std::string>("bc"));
    return;
  }
  if (path == "/sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(r.raw_query()))));
  }
  w.SetHeader("X-Method", r.method());
  w.Write("path=" + path + "|query=" + std::string(r.raw_query()) +
          "|x-test=" + std::string(r.header("x-TEST")) + "|size=" + std::to_string(r.body().size()) +
          "|over=" + (r.body_over_limit() ? "1" : "0"));
}

std::string EchoOf(std::string_view path, std::string_view query = "", std::string_view xtest = "",
                   size_t size = 0, bool over = false) {
  return "path=" + std::string(path) + "|query=" + std::string(query) +
         "|x-test=" + std::string(xtest) + "|size=" + std::to_string(size) +
         "|over=" + (over ? "1" : "0");
}

std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) +
         "\r\n";
}

class HttpServer : public ::testing::Test {
 protected:
  TestServer server_{EchoHandler, TestServer::NoTimeLimits()};
};

// For the tests of the time limits themselves.
class HttpServerTimeLimits : public ::testing::Test {
 protected:
  TestServer server_{EchoHandler};
};

// ---------------------------------------------------------------------------

TEST_F(HttpServer, KeepAliveServesRequestsInTurnWithDateAndLength) {
  ASSERT_NE(server_.port(), 0);
  RawClient client(server_.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get("/n?i=" + std::to_string(i))));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, EchoOf("/n", "i=" + std::to_string(i)));
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.Header("X-Method"), "GET");
    EXPECT_TRUE(std::regex_match(
        reply.Header("Date"),
        std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << reply.Header("Date");
    EXPECT_FALSE(reply.HasHeader("Connection"));
  }
}

TEST_F(HttpServer, RequestAccessorsSeeDecodedPathRawQueryAndTrimmedHeaders) {
  struct Case {
    std::string request;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {Get("/a%20b/%2e%2E?x=%20y+z&k", "X-Test: \t padded \t\r\n"),
       EchoOf("/a b/..", "x=%20y+z&k", "padded")},
      // The first of several values; header names match in any case.
      {Get("/h", "x-test: first\r\nX-TEST: second\r\n"), EchoOf("/h", "", "first")},
      {Get("http://example.com/abs/p?q=1"), EchoOf("/abs/p", "q=1")},
      {Get("http://example.com"), EchoOf("")},
      {"DELETE /m HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", EchoOf("/m", "", "", 3)},
  };
  RawClient client(server_.port());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.ReadReply().body, c.want_body) << c.request;
  }
  ASSERT_TRUE(client.Send("get /m HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadReply().Header("X-Method"), "get");
}

TEST_F(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.Send("GET /old HTTP/1.0\r\n\r\n"));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.body, EchoOf("/old"));
    EXPECT_TRUE(client.WaitForClose());
  }
  RawClient client(server_.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Connection"), "keep-alive");
  }
  // HTTP/1.1 closes when asked to.
  RawClient closing(server_.port());
  ASSERT_TRUE(closing.Send(Get("/bye", "Connection: close\r\n")));
  EXPECT_EQ(closing.ReadReply().Header("Connection"), "close");
  EXPECT_TRUE(closing.WaitForClose());
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_.port());
  // The slow first request must not let the quick ones overtake it.
  ASSERT_TRUE(client.Send(Get("/sleep?150") + Get("/second") +
                          "POST /third HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi" +
                          Get("/fourth")));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/sleep", "150"));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/second"));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/third", "", "", 2));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/fourth"));
}

TEST_F(HttpServer, ChunkedBodyIsReassembled) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.Send(
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n"));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/c", "", "", 12));
  // The connection is still in step afterwards.
  ASSERT_TRUE(client.Send(Get("/after")));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/after"));
}

TEST_F(HttpServer, ExpectContinueGetsInterimReplyBeforeTheBodyIsSent) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.Send(
      "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n"));
  Reply interim = client.ReadReply();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.headers.empty());
  ASSERT_TRUE(client.Send("data"));
  Reply reply = client.ReadReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, EchoOf("/up", "", "", 4));
}

TEST_F(HttpServer, HeadGetsHeadersAndLengthButNoBody) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n"));
  Reply head = client.ReadReply(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(EchoOf("/h").size()));
  EXPECT_EQ(head.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.Header("X-Method"), "HEAD");
  // Had a body been sent, it would be read as the start of this reply.
  ASSERT_TRUE(client.Send(Get("/next")));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/next"));
}

TEST_F(HttpServer, ContentTypeDefaultsOnlyForUntypedBodies) {
  struct Case {
    std::string path;
    int status;
    std::string content_type;  // "" = absent
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/empty", 200, "", ""},
      {"/typed", 200, "application/json", "{}"},
      {"/x", 200, "text/plain; charset=utf-8", EchoOf("/x")},
  };
  RawClient client(server_.port());
  for (const Case& c : cases) {
    ASSERT_TRUE(client.Send(Get(c.path)));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.HasHeader("Content-Type"), !c.content_type.empty()) << c.path;
    EXPECT_EQ(reply.Header("Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
}

TEST_F(HttpServer, OwnedAndSharedBodiesAreSentWholeAndInOrderWithOtherWrites) {
  RawClient client(server_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"/owned", std::string(100000, 'x') + "yz"},
      {"/owned-after-write", "abc"},
      {"/typed", "{}"},  // nothing left over from the large reply
      {"/owned", std::string(100000, 'x') + "yz"},
      {"/shared", std::string(100000, 's') + "yz"},
      {"/typed", "{}"},
      {"/shared-after-write", "abc"},
      {"/shared", std::string(100000, 's') + "yz"},  // the kept body was not changed
  };
  for (const auto& [path, body] : cases) {
    ASSERT_TRUE(client.Send(Get(path)));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(body.size())) << path;
    EXPECT_EQ(reply.body, body) << path;
  }
}

TEST_F(HttpServer, LateStatusIsNotedAndIgnored) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.Send(Get("/late")));
  Reply reply = client.ReadReply();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 201 Created");
  EXPECT_EQ(reply.body, "ab");
  EXPECT_EQ(reply.Header("X-Before"), "kept");
  EXPECT_FALSE(reply.HasHeader("X-After"));
  EXPECT_EQ(server_.Log(), std::vector<std::string>{
                               "http: superfluous WriteHeader(500) after the reply began with 201"});
}

TEST_F(HttpServer, UnreadableRequestsGet400AndTheConnectionCloses) {
  const std::vector<std::string> requests = {
      "garbage\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET noslash HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: t\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const std::string& request : requests) {
    RawClient client(server_.port());
    ASSERT_TRUE(client.Send(request));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << request;
    EXPECT_EQ(reply.body, "400 Bad Request") << request;
    EXPECT_EQ(reply.Header("Connection"), "close") << request;
    EXPECT_TRUE(client.WaitForClose()) << request;
  }
}

// The server asks serves_host about the host a request names: the Host
// field, or the authority of an absolute-form target over it.
TEST(HttpServerHost, AHostNotServedGets421BeforeTheBodyAndTheHandler) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::atomic<int> handled{0};
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.serves_host = [&](std::string_view host) {
    std::lock_guard lock(mu);
    asked.emplace_back(host);
    return host == "served:1";
  };
  TestServer server([&](http::ResponseWriter& w, const http::Request& r) {
    ++handled;
    EchoHandler(w, r);
  }, options);

  const std::vector<std::string> refused = {
      "GET /a HTTP/1.1\r\nHost: other\r\n\r\n",
      "GET /a HTTP/1.0\r\nHost: \r\n\r\n",
      // The body never reaches a handler, nor does the request hidden in it.
      "POST /a HTTP/1.1\r\nHost: other\r\nContent-Length: 31\r\n\r\n"
      "GET /a HTTP/1.1\r\nHost: served:1\r\n\r\n",
      "GET http://other/a HTTP/1.1\r\nHost: served:1\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: other\r\n\r\n",
  };
  for (const std::string& request : refused) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(request));
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 421 Misdirected Request") << request;
    EXPECT_EQ(reply.body, "421 Misdirected Request") << request;
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8") << request;
    EXPECT_EQ(reply.Header("Connection"), "close") << request;
    EXPECT_TRUE(client.WaitForClose()) << request;
  }
  EXPECT_EQ(handled.load(), 0);

  const std::vector<std::pair<std::string, std::string>> served = {
      {"GET /b HTTP/1.1\r\nHost: served:1\r\n\r\n", EchoOf("/b")},
      {"GET http://served:1/c?q HTTP/1.1\r\nHost: other\r\n\r\n", EchoOf("/c", "q")},
      {"GET /d HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", EchoOf("/d")},  // names no host
  };
  RawClient client(server.port());
  for (const auto& [request, body] : served) {
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadReply().body, body) << request;
  }
  EXPECT_EQ(handled.load(), 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"other", "", "other", "other", "other", "served:1",
                                             "served:1"}));
}

TEST(HttpServerLimits, HeadersOverTheLimitGet431) {
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.max_header_bytes = 8192;
  TestServer server(EchoHandler, options);

  RawClient fits(server.port());
  ASSERT_TRUE(fits.Send(Get("/", "X-Test: " + std::string(4000, 'a') + "\r\n")));
  EXPECT_EQ(fits.ReadReply().status, 200);

  RawClient too_big(server.port());
  ASSERT_TRUE(too_big.Send(Get("/", "X-Test: " + std::string(20000, 'a') + "\r\n")));
  Reply reply = too_big.ReadReply();
  EXPECT_EQ(reply.status, 431);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(too_big.WaitForClose());
}

TEST(HttpServerLimits, DefaultHeaderLimitIsOneMebibyte) {
  TestServer server(EchoHandler, TestServer::NoTimeLimits());
  ASSERT_EQ(http::ServerOptions().max_header_bytes, size_t{1} << 20);
  RawClient fits(server.port());
  ASSERT_TRUE(fits.Send(Get("/", "X-Test: " + std::string(1000000, 'a') + "\r\n")));
  EXPECT_EQ(fits.ReadReply().status, 200);
  RawClient too_big(server.port());
  too_big.Send(Get("/", "X-Test: " + std::string(1100000, 'a') + "\r\n"));
  EXPECT_EQ(too_big.ReadReply().status, 431);
}

struct BodyCase {
  std::string name;
  std::string head;     // request line and headers, without the blank line
  std::string body;     // exactly as sent
  size_t handed_over;   // body bytes the handler sees
  bool over;
};

// The body limit is the real default of 5 MiB.
TEST(HttpServerLimits, BodyLimitEdges) {
  constexpr size_t kLimit = 5 << 20;
  ASSERT_EQ(http::ServerOptions().max_body_bytes, kLimit);
  TestServer server(EchoHandler, TestServer::NoTimeLimits());
  auto with_length = [](size_t n) {
    return "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n";
  };
  auto chunked = [](size_t n) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'c') + "\r\n0\r\n\r\n";
  };
  const std::string chunked_head = "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
  const std::vector<BodyCase> cases = {
      {"exactly the limit", with_length(kLimit), std::string(kLimit, 'x'), kLimit, false},
      {"one byte over", with_length(kLimit + 1), std::string(kLimit + 1, 'x'), kLimit, true},
      // Announced as larger: handed over once the first kLimit bytes are in,
      // without waiting for the rest.
      {"announced larger", with_length(3 * kLimit), std::string(kLimit, 'x'), kLimit, true},
      // The client pushes on past the limit before it reads: the reply must
      // still reach it whole.
      {"far over", with_length(kLimit + (8 << 20)), std::string(kLimit + (8 << 20), 'x'),
       kLimit, true},
      {"chunked, exactly", chunked_head, chunked(kLimit), kLimit, false},
      {"chunked, over", chunked_head, chunked(kLimit + 1), kLimit, true},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // Past the limit the server reads on only for a short while after its
    // reply, and then closes whatever the client is still sending: what it
    // promises is the reply, whole and before the end of the connection,
    // not that the client can send all it meant to.
    bool all_sent = client.Send(c.head + "\r\n" + c.body);
    if (!c.over) {
      ASSERT_TRUE(all_sent);
    }
    Reply reply = client.ReadReply();
    EXPECT_EQ(reply.body, EchoOf("/b", "", "", c.handed_over, c.over));
    if (c.over) {
      EXPECT_EQ(reply.Header("Connection"), "close");
      EXPECT_TRUE(client.WaitForClose());
    } else {
      EXPECT_FALSE(reply.HasHeader("Connection"));
      ASSERT_TRUE(client.Send(Get("/again")));
      EXPECT_EQ(client.ReadReply().body, EchoOf("/again"));
    }
  }
}

// ---------------------------------------------------------------------------
// Time limits (set to a few hundred milliseconds by TestServer).

// Each limit below is watched from a moment taken before the connection
// exists, so the server's own count can only start later: a close sooner
// than the limit after it is a limit that fired early, whatever the load. How
// late the close comes is not judged; kPatience only stops a server that
// never closes.

TEST_F(HttpServerTimeLimits, HeaderTrickleIsCutAtTheHeaderLimit) {
  Clock::time_point start = Clock::now();
  RawClient client(server_.port());
  // A header that never ends, a byte every 50 ms: only the limit ends it.
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nX-Pad: "));
  bool closed = false;
  while (!closed && Clock::now() - start < kPatience) {
    closed = !client.Send("a") || client.WaitForClose(50ms);
  }
  Clock::duration took = Clock::now() - start;
  EXPECT_TRUE(closed || client.WaitForClose());
  EXPECT_EQ(client.pending(), "") << "no reply is expected";
  EXPECT_GE(took, 300ms);
}

TEST_F(HttpServerTimeLimits, SilentNewConnectionIsClosedAtTheHeaderLimit) {
  Clock::time_point start = Clock::now();
  RawClient client(server_.port());
  ASSERT_TRUE(client.WaitForClose());
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(HttpServerLimits, SlowBodyIsCutAtTheRequestLimit) {
  // No header limit: only the request limit can end this connection.
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.read_timeout = 600ms;
  TestServer server(EchoHandler, options);
  Clock::time_point start = Clock::now();
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(client.WaitForClose());
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_EQ(client.pending(), "");
}

// Once the headers are in, the header limit is over: a body that takes
// several times that limit is still read and answered. (On a machine so
// busy that the server reads the headers later than the limit, a server
// that forgot to stop its count could slip through; a right one never
// fails.)
TEST(HttpServerLimits, HeaderLimitEndsWithTheHeaders) {
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.read_header_timeout = 300ms;
  TestServer server(EchoHandler, options);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(client.StaysOpenAndQuiet(900ms));
  ASSERT_TRUE(client.Send("defghij"));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/b", "", "", 10));
}

TEST(HttpServerLimits, IdleKeptAliveConnectionIsClosedAtTheIdleLimit) {
  // The idle limit far beyond the header limit: a server that let the
  // header limit run on after a reply closes 900 ms too soon.
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.read_header_timeout = 300ms;
  options.idle_timeout = 1200ms;
  TestServer server(EchoHandler, options);
  RawClient client(server.port());
  Clock::time_point before_the_reply = Clock::now();
  ASSERT_TRUE(client.Send(Get("/")));
  EXPECT_EQ(client.ReadReply().status, 200);
  ASSERT_TRUE(client.WaitForClose());
  EXPECT_GE(Clock::now() - before_the_reply, 1200ms);
}

TEST(HttpServerLimits, HeaderLimitCountsFromFirstByteOfKeptAliveRequest) {
  // No idle limit, so the connection waits as long as the test does.
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.read_header_timeout = 300ms;
  TestServer server(EchoHandler, options);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/")));
  EXPECT_EQ(client.ReadReply().status, 200);
  // A sleep only overshoots: twice the header limit passes after the reply,
  // so a count from the reply would cut the next request as it begins.
  std::this_thread::sleep_for(600ms);
  Clock::time_point before_first_byte = Clock::now();
  ASSERT_TRUE(client.Send("GET /late-start HTTP/1.1\r\n"));
  ASSERT_TRUE(client.WaitForClose());
  EXPECT_GE(Clock::now() - before_first_byte, 300ms);
  EXPECT_EQ(client.pending(), "");
}

TEST(HttpServerLimits, ReplyNotTakenIsCutAtTheWriteLimit) {
  const size_t huge = MoreThanAConnectionHolds();
  ASSERT_GT(huge, 0u) << "net.ipv4.tcp_wmem cannot be read";
  // Made beforehand and handed over, so that the reply starts at once even
  // in a slow build: what is watched is a write that stalls once begun.
  auto owned = std::make_shared<std::string>(huge, 'w');
  auto shared = std::make_shared<const std::string>(huge, 's');
  // The write limit alone, so that nothing else closes the connection.
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.write_timeout = 600ms;
  TestServer server(
      [owned, shared](http::ResponseWriter& w, const http::Request& r) {
        if (r.path() == "/owned") return (void)w.WriteOwned(std::move(*owned));
        w.WriteShared(shared);
      },
      options);
  // Sent twice first, so that its memory file exists: copying the body into
  // it counts against the write limit of the reply that makes it. Either
  // ending (the whole reply, or the write limit cutting it) comes after the
  // copy.
  for (int sighting = 1; sighting <= 2; ++sighting) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/shared", "Connection: close\r\n")));
    bool closed = false;
    client.ReadUntilClosed(&closed);
    ASSERT_TRUE(closed) << "sighting " << sighting;
  }
  for (const char* path : {"/owned", "/shared"}) {
    RawClient client(server.port(), false, FixedReceiveBuffer);
    ASSERT_TRUE(client.Send(Get(path)));
    ASSERT_TRUE(client.ReceiveSome()) << path << ": the reply never began";
    // Not reading until the server has given the connection up: what is
    // then read is what the kernel still held, less than the whole reply.
    Clock::time_point start = Clock::now();
    while (ServerEndEstablished(server.port(), client.local_port()) &&
           Clock::now() - start < kPatience) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(ServerEndEstablished(server.port(), client.local_port())) << path;
    bool closed = false;
    size_t received = client.ReadUntilClosed(&closed);
    EXPECT_TRUE(closed) << path;
    EXPECT_LT(received, huge) << path;
  }
}

// A client that leaves while its reply is being sent, from memory or from a
// body file, costs its connection and nothing else: the server neither dies
// of the broken pipe nor stops serving. One network thread, so that the
// next request is served by the loop that met the departure.
TEST(HttpServerLimits, ClientGoneDuringABodyFileLeavesTheServerServing) {
  const size_t huge = MoreThanAConnectionHolds();
  ASSERT_GT(huge, 0u) << "net.ipv4.tcp_wmem cannot be read";
  auto shared = std::make_shared<const std::string>(huge, 's');
  http::ServerOptions options = TestServer::NoTimeLimits();  // the client leaves, no limit
  options.threads = 1;
  TestServer server(
      [shared](http::ResponseWriter& w, const http::Request& r) {
        if (r.path() == "/small") return (void)w.Write("still here");
        w.WriteShared(shared);
      },
      options);
  for (int sighting = 1; sighting <= 2; ++sighting) {  // the second leaves from a body file
    RawClient client(server.port(), false, FixedReceiveBuffer);
    ASSERT_TRUE(client.Send(Get("/shared")));
    ASSERT_TRUE(client.ReceiveSome()) << sighting;
    client.LeaveWithReplyUnread();
  }
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/small")));
  EXPECT_EQ(client.ReadReply().body, "still here");
}

// A reply that is ready only after the write limit has passed is never
// sent, whether its handler ran on a network thread or a blocking one.
TEST(HttpServerLimits, ReplyReadyAfterTheWriteLimitIsNeverSent) {
  for (bool blocking : {false, true}) {
    // The write limit alone: no other limit could end the connection first.
    http::ServerOptions options = TestServer::NoTimeLimits();
    options.write_timeout = 600ms;
    if (blocking) options.may_block = [](const http::Request&) { return true; };
    TestServer server(
        [](http::ResponseWriter& w, const http::Request&) {
          std::this_thread::sleep_for(900ms);  // the write limit is 600 ms
          w.Write("too late");
        },
        options);
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/")));
    bool closed = false;
    EXPECT_EQ(client.ReadUntilClosed(&closed), 0u) << "blocking " << blocking;
    EXPECT_TRUE(closed) << "blocking " << blocking;
  }
}

TEST(HttpServerLimits, AcceptFailuresArePausedAndRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check needs a free descriptor of its own; with none left it
  // reports a false "invalid vptr" and stops the process.
  GTEST_SKIP() << "descriptor exhaustion is not tested under the sanitizers";
#endif
  TestServer server(EchoHandler, TestServer::NoTimeLimits());
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Once the client's socket exists, no descriptor is left: connecting needs
  // none, but the server's accept fails with "Too many open files" until the
  // limit is back. (Leaving one for the client instead would race with any
  // other descriptor the process opens meanwhile.)
  int lowest_free = -1;
  RawClient client(server.port(), false, [&](int) {
    lowest_free = dup(0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &tight);
  });
  ASSERT_GE(lowest_free, 0);
  // Three failures noted (35 ms of pauses), however long the server takes.
  Clock::time_point start = Clock::now();
  while (server.Log().size() < 3 && Clock::now() - start < kPatience) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(client.connected());

  std::vector<std::string> log = server.Log();
  ASSERT_GE(log.size(), 3u) << "accept failures were not noted";
  // Pauses double from 5 ms: a busy loop would have added many more notes
  // between the last look and the limit coming back.
  EXPECT_LE(log.size(), 8u);
  std::regex note(R"(http: Accept error: Too many open files; retrying in (\d+)ms)");
  int want_pause = 5;
  for (const std::string& line : log) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, note)) << line;
    EXPECT_EQ(std::stoi(m[1]), want_pause);
    want_pause *= 2;
  }
  // Once descriptors are available again the waiting client is served.
  ASSERT_TRUE(client.Send(Get("/recovered")));
  EXPECT_EQ(client.ReadReply().body, EchoOf("/recovered"));
}

// ---------------------------------------------------------------------------
// Shutdown

// Holds handlers until the test opens it. Waits at most kPatience, so that a
// server that never lets the test reach Open fails instead of hanging.
class Gate {
 public:
  // Called by a handler; false when the gate was not opened in time.
  bool Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    return changed_.wait_for(lock, kPatience, [this] { return open_; });
  }
  // True once `n` handlers have reached the gate.
  bool Reached(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};


TEST(HttpServerShutdown, InFlightRequestFinishesThenConnectionCloses) {
  std::promise<void> started;
  TestServer server(
      [&started](http::ResponseWriter& w, const http::Request&) {
        started.set_value();
        std::this_thread::sleep_for(300ms);
        w.Write("finished");
      },
      TestServer::NoTimeLimits());
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/")));
  ASSERT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);

  Status shutdown = server.server().Shutdown(std::chrono::milliseconds(kPatience));
  EXPECT_TRUE(shutdown.ok()) << shutdown.message();
  Reply reply = client.ReadReply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(client.WaitForClose());

  bool closed = false;
  Status served = server.ServeResult(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(served.ok()) << served.message();
  // No new connection is accepted any more.
  RawClient late(server.port());
  EXPECT_FALSE(late.connected());
}

TEST(HttpServerShutdown, IdleConnectionsAreClosedAtOnce) {
  // No time limit would ever close them: a stop that waited for them would
  // wait out its whole deadline and fail.
  TestServer server(EchoHandler, TestServer::NoTimeLimits());
  RawClient kept_alive(server.port());
  ASSERT_TRUE(kept_alive.Send(Get("/")));
  EXPECT_EQ(kept_alive.ReadReply().status, 200);
  RawClient silent(server.port());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(AllAccepted(server.port()));

  Status shutdown = server.server().Shutdown(std::chrono::milliseconds(kPatience));
  EXPECT_TRUE(shutdown.ok()) << shutdown.message();
  EXPECT_TRUE(kept_alive.WaitForClose());
  EXPECT_TRUE(silent.WaitForClose());
  bool closed = false;
  server.ServeResult(&closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServerShutdown, DeadlineExceededWhileAHandlerRuns) {
  // Shared with the handler, which outlives the Server here; the handler is
  // held until the stop and ListenAndServe have both returned.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> handler_done = finished->get_future();
  {
    TestServer server(
        [finished, gate](http::ResponseWriter& w, const http::Request&) {
          gate->Pass();
          w.Write("late");
          finished->set_value();
        },
        TestServer::NoTimeLimits());
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(Get("/")));
    ASSERT_TRUE(gate->Reached(1));

    Clock::time_point start = Clock::now();
    Status shutdown = server.server().Shutdown(200ms);
    EXPECT_EQ(shutdown.message(), "context deadline exceeded");
    EXPECT_GE(Clock::now() - start, 200ms);
    bool closed = false;
    server.ServeResult(&closed);  // returns without waiting for the handler
    EXPECT_TRUE(closed);
    EXPECT_EQ(handler_done.wait_for(0s), std::future_status::timeout);
    gate->Open();
  }
  EXPECT_EQ(handler_done.wait_for(kPatience), std::future_status::ready);
}

TEST(HttpServerShutdown, BeforeListenAndServeReturnsAtOnceAndServingThenStops) {
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = EchoHandler;
  bool listened = false;
  options.on_listening = [&listened](uint16_t) { listened = true; };
  http::Server server(options);
  EXPECT_TRUE(server.Shutdown(1s).ok());
  bool closed = false;
  Status s = server.ListenAndServe(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(listened);
}

TEST(HttpServerShutdown, WithoutListenAndServeReturnsOk) {
  http::Server server(http::ServerOptions{});
  EXPECT_TRUE(server.Shutdown(0ms).ok());
}

// ---------------------------------------------------------------------------
// Network threads and blocking threads

TEST(HttpServerThreads, BlockingHandlerLeavesItsNetworkThreadToOtherConnections) {
  Gate gate;
  std::mutex seen_mu;
  std::vector<std::string> seen;  // what may_block was asked about
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.threads = 1;  // every connection shares the one network thread
  options.may_block = [&](const http::Request& r) {
    std::lock_guard lock(seen_mu);
    seen.push_back(std::string(r.path()) + ":" + std::to_string(r.body().size()));
    return r.path() == "/wait" || r.path() == "/sleep";
  };
  TestServer server(
      [&gate](http::ResponseWriter& w, const http::Request& r) {
        if (r.path() == "/wait" && !gate.Pass()) return w.WriteHeader(504);
        EchoHandler(w, r);
      },
      options);

  RawClient held(server.port());
  ASSERT_TRUE(held.Send("POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(gate.Reached(1));
  // Served while the other connection's handler is held.
  RawClient other(server.port());
  ASSERT_TRUE(other.Send(Get("/quick")));
  EXPECT_EQ(other.ReadReply().body, EchoOf("/quick"));

  gate.Open();
  Reply reply = held.ReadReply();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, EchoOf("/wait", "", "", 3));
  EXPECT_EQ(reply.Header("X-Method"), "POST");
  EXPECT_FALSE(reply.HasHeader("Connection"));
  // The connection stays in step: a quick request behind a slow blocking
  // one does not overtake it.
  ASSERT_TRUE(held.Send(Get("/sleep?150") + Get("/after")));
  EXPECT_EQ(held.ReadReply().body, EchoOf("/sleep", "150"));
  EXPECT_EQ(held.ReadReply().body, EchoOf("/after"));

  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/wait:3", "/quick:0", "/sleep:0", "/after:0"}));
}

TEST(HttpServerThreads, ConnectionsAreDealtToTheNetworkThreadsInTurn) {
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.threads = 3;
  TestServer server(
      [](http::ResponseWriter& w, const http::Request&) {
        w.Write(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
      },
      options);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> threads;
  for (int i = 0; i < 6; ++i) {
    // One at a time, so that they are accepted in this order.
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->Send(Get("/")));
    threads.push_back(clients.back()->ReadReply().body);
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(threads[i], threads[i - 3]) << i;
}

// The replies as text without their Date, whether the connection then
// closed, and any byte that followed: for comparing two servers.
std::string Transcript(RawClient& client, int replies, bool head_request) {
  std::string text;
  for (int i = 0; i < replies; ++i) {
    Reply reply = client.ReadReply(head_request);
    text += reply.status_line + "\n";
    for (const auto& [name, value] : reply.headers) {
      if (name != "Date") text += name + ": " + value + "\n";
    }
    text += reply.body + "\n";
  }
  // Whether the connection is still open is asked, not waited for: one more
  // request, answered on an open connection and never on a closed one.
  client.Send(Get("/probe"));
  if (std::optional<Reply> probe = client.ReplyOrEnd()) return text + "open, then: " + probe->body;
  return text + "closed, then: " + client.pending();
}

TEST(HttpServerThreads, BlockingHandlersReplyExactlyAsInlineOnes) {
  auto handler = [](http::ResponseWriter& w, const http::Request& r) {
    if (r.path() == "/throw") throw std::runtime_error("broken");
    EchoHandler(w, r);
  };
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.threads = 1;
  options.max_body_bytes = 16;
  TestServer inline_server(handler, options);
  options.may_block = [](const http::Request&) { return true; };
  options.blocking_threads = 2;
  TestServer blocking_server(handler, options);

  struct Case {
    std::string request;
    int replies;  // final replies and 100 Continue ones
    bool head_request;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {Get("/a%20b?q=1", "X-Test: v\r\n"), 1, false, true},
      {"HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", 1, true, true},
      {Get("/typed") + Get("/empty") + Get("/late"), 3, false, true},
      {"POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\ndata", 2,
       false, true},
      {"POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x'), 1,
       false, false},
      {"GET /old HTTP/1.0\r\n\r\n", 1, false, false},
      {Get("/bye", "Connection: close\r\n"), 1, false, false},
      {Get("/throw"), 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient inline_client(inline_server.port());
    RawClient blocking_client(blocking_server.port());
    ASSERT_TRUE(inline_client.Send(c.request));
    ASSERT_TRUE(blocking_client.Send(c.request));
    const std::string inline_transcript = Transcript(inline_client, c.replies, c.head_request);
    EXPECT_EQ(Transcript(blocking_client, c.replies, c.head_request), inline_transcript);
    EXPECT_NE(inline_transcript.find(c.stays_open ? "\nopen, then: " + EchoOf("/probe")
                                                  : "closed, then: "),
              std::string::npos)
        << inline_transcript;
  }
  EXPECT_EQ(blocking_server.Log(), inline_server.Log());
  EXPECT_EQ(blocking_server.Log(),
            (std::vector<std::string>{
                "http: superfluous WriteHeader(500) after the reply began with 201",
                "http: handler failed: broken"}));
}

TEST(HttpServerThreads, ShutdownWaitsForABlockingHandlerAndClosesTheIdle) {
  Gate gate;
  http::ServerOptions options = TestServer::NoTimeLimits();
  options.threads = 1;
  options.may_block = [](const http::Request& r) { return r.path() == "/slow"; };
  TestServer server(
      [&gate](http::ResponseWriter& w, const http::Request& r) {
        if (r.path() == "/slow") {
          if (!gate.Pass()) return w.WriteHeader(504);
          w.Write("finished");
          return;
        }
        EchoHandler(w, r);
      },
      options);
  RawClient idle(server.port());
  ASSERT_TRUE(idle.Send(Get("/")));
  EXPECT_EQ(idle.ReadReply().status, 200);
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(gate.Reached(1));

  std::future<Status> shutdown = std::async(std::launch::async, [&server] {
    return server.server().Shutdown(std::chrono::milliseconds(kPatience));
  });
  // The idle connection on the same network thread goes while the handler
  // is still held, not after it.
  EXPECT_TRUE(idle.WaitForClose());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  gate.Open();
  Reply reply = busy.ReadReply();
  EXPECT_EQ(reply.body, "finished");
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitForClose());
  Status stopped = shutdown.get();
  EXPECT_TRUE(stopped.ok()) << stopped.message();
  bool closed = false;
  EXPECT_TRUE(server.ServeResult(&closed).ok());
  EXPECT_TRUE(closed);
}

// The handler outlives the Server; once it returns, whatever the server kept
// for it must go too, without touching what is already gone.
TEST(HttpServerThreads, DeadlineExceededWhileAHandlerRunsThenTheServerIsFreed) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "on a blocking thread" : "on the network thread");
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> handler_done = finished->get_future();
    auto held_by_the_server = std::make_shared<int>(0);
    std::weak_ptr<int> server_state = held_by_the_server;
    {
      http::ServerOptions options = TestServer::NoTimeLimits();
      options.threads = 2;
      if (blocking) options.may_block = [](const http::Request&) { return true; };
      TestServer server(
          [finished, gate, held = std::move(held_by_the_server)](http::ResponseWriter& w,
                                                                  const http::Request&) {
            gate->Pass();
            w.Write("late");
            finished->set_value();
          },
          options);
      RawClient client(server.port());
      ASSERT_TRUE(client.Send(Get("/")));
      ASSERT_TRUE(gate->Reached(1));
      Status shutdown = server.server().Shutdown(200ms);
      EXPECT_EQ(shutdown.message(), "context deadline exceeded");
      bool closed = false;
      server.ServeResult(&closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(handler_done.wait_for(0s), std::future_status::timeout);
      gate->Open();
    }
    EXPECT_EQ(handler_done.wait_for(kPatience), std::future_status::ready);
    Clock::time_point start = Clock::now();
    while (!server_state.expired() && Clock::now() - start < kPatience) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(server_state.expired()) << "the server's state was never freed";
  }
}

// ---------------------------------------------------------------------------
// Addresses

TEST(HttpServerAddress, AddressInUseIsReportedWithTheAddress) {
  TestServer first(EchoHandler, TestServer::NoTimeLimits());
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  http::ServerOptions options;
  options.address = address;
  options.handler = EchoHandler;
  http::Server second(options);
  bool closed = true;
  Status s = second.ListenAndServe(&closed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(s.message(), "listen tcp " + address + ": bind: Address already in use");
}

TEST(HttpServerAddress, MalformedAddressesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp ::1:80: too many colons in address"},
  };
  for (const auto& [address, message] : cases) {
    http::ServerOptions options;
    options.address = address;
    options.handler = EchoHandler;
    http::Server server(options);
    bool closed = true;
    EXPECT_EQ(server.ListenAndServe(&closed).message(), message);
    EXPECT_FALSE(closed);
  }
}

bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

TEST(HttpServerAddress, AddressFormsAreServedWhereTheyShouldBe) {
  struct Case {
    std::string address;
    bool reach_v4;  // 127.0.0.1 gets through
    bool reach_v6;  // [::1] gets through
  };
  std::vector<Case> cases = {
      {"127.0.0.1:0", true, false},
      {"localhost:0", true, false},  // a name with an IPv4 address listens there
  };
  if (HasIpv6Loopback()) {
    cases.push_back({":0", true, true});  // one dual-stack socket
    cases.push_back({"[::1]:0", false, true});
  } else {
    cases.push_back({":0", true, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    http::ServerOptions options = TestServer::NoTimeLimits();
    options.address = c.address;
    TestServer server(EchoHandler, options);
    ASSERT_NE(server.port(), 0);
    for (bool ipv6 : {false, true}) {
      RawClient client(server.port(), ipv6);
      ASSERT_EQ(client.connected(), ipv6 ? c.reach_v6 : c.reach_v4) << "ipv6=" << ipv6;
      if (!client.connected()) continue;
      ASSERT_TRUE(client.Send(Get("/any")));
      EXPECT_EQ(client.ReadReply().body, EchoOf("/any"));
    }
  }
}

TEST(HttpServerDiagnostics, LogDiagnosticWritesOneTimeStampedLine) {
  testing::internal::CaptureStderr();
  http::LogDiagnostic("http: something happened");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: something happened\n)")))
      << text;
}

}  // namespace
