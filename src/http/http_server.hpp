#pragma once
// An HTTP/1.1 server on Boost.Beast: one small session object per connection,
// handlers called with a Request and a ResponseWriter that hide Beast.
//
// Every reply is buffered whole and sent with Content-Length in one gathered
// write after the handler returns. The status is fixed by the first
// WriteHeader or Write call, as a streaming writer would fix it; a later
// WriteHeader is noted on standard error and otherwise ignored.
//
// Each network thread runs an event loop of its own, and connections are
// dealt out to the loops in turn. A connection stays on its loop, so its
// steps never run at once; a handler runs there too unless
// ServerOptions::may_block sends it to the blocking threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http_exchange.hpp"
#include "status.hpp"

namespace http {

using base::Status;

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, an empty port
  // means 80.
  std::string address;
  Handler handler;
  // Counted from the first byte of a request (headers, whole request; on a
  // new connection from its accept), from the end of the headers (reply),
  // and between requests (idle). A connection whose limit passes is closed.
  // Zero means no limit.
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds idle_timeout{60000};
  // Larger request headers get 431.
  size_t max_header_bytes = 1 << 20;
  // How much body a handler may read; see Request::body_over_limit.
  size_t max_body_bytes = 5 << 20;
  // Network threads, each running the event loop of the connections dealt to
  // it: reading requests, the handlers not sent to the blocking threads, and
  // writing replies. 0 picks one per CPU the process may use (its
  // affinity mask and cgroup CPU limit; see usable_cpus.hpp).
  unsigned threads = 0;
  // Says, once a request has been read whole, that its handler may wait (for
  // a lock or the disk). That handler then runs on one of the blocking
  // threads, so that the network thread goes on serving its other
  // connections; the reply is sent from the network thread afterwards.
  // Empty or false: the handler runs on the network thread. Called on the
  // network thread, so it must itself be quick and never wait.
  std::function<bool(const Request&)> may_block;
  // Threads for the handlers may_block picks, started only when it is set;
  // 0 picks sixteen per network thread. Handlers that wait together can
  // share the work they wait for, so more of them waiting is not a waste.
  unsigned blocking_threads = 0;
  // Says whether the host a request is for (the authority of an
  // absolute-form target, else its Host field) names this server. A request
  // for any other gets 421 Misdirected Request and the connection closes,
  // before its body is read or a handler runs. Not asked about a request
  // that names no host (HTTP/1.0 without Host), which is served. Empty:
  // every host is served. Called on the network thread.
  std::function<bool(std::string_view host)> serves_host;
  // Called once listening has begun and every thread of the server has
  // started, with the bound port (useful with port 0). Runs on the thread
  // that called ListenAndServe.
  std::function<void(uint16_t port)> on_listening;
  // Where the server's own diagnostics go; empty means LogDiagnostic.
  std::function<void(std::string_view message)> log;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // If still serving, stops at once (no grace) and waits for ListenAndServe
  // to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown. Returns a failure when listening
  // fails or serving stops for another reason; `closed` is set instead (and
  // the result is OK) when a Shutdown ended it or came before it.
  Status ListenAndServe(bool* closed);

  // Stops accepting, closes idle connections and waits for requests in
  // progress to finish, at most `deadline`. Fails when the deadline passes
  // first (ListenAndServe then returns without waiting for those requests)
  // or when closing the listening socket fails. Safe to call from any
  // thread, also before or without ListenAndServe.
  Status Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  // Shared with the serving threads, which may outlive a Shutdown whose
  // deadline passed while a handler was still running.
  std::shared_ptr<Impl> impl_;
};

// Writes "YYYY/MM/DD HH:MM:SS message\n" to standard error in one call.
void LogDiagnostic(std::string_view message);

}  // namespace http
