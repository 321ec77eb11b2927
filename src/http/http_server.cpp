#include "http_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http_request_parser.hpp"
#include "shared_body_files.hpp"
#include "usable_cpus.hpp"

namespace http {

using base::Status;
using base::UsableCpus;
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connection lives on one io_context that one thread runs, so its steps
// are serialised without a strand. The concrete executor type rather than
// any_io_executor: the type-erased one allocates on every operation it
// tracks work for.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;

// How much a session asks the socket for at once while waiting for a request.
constexpr size_t kReadChunk = 4096;
// Buffers that grew past this for one large request are given back after it.
constexpr size_t kKeptCapacity = 64 * 1024;
// After a reply that ends the connection, how long unread input is drained
// so that closing does not reset the connection under the client's feet,
// and in what steps.
constexpr milliseconds kLingerLimit{500};
constexpr size_t kDrainChunk = 64 * 1024;
// Pauses between accept attempts after a failure: doubling, capped.
constexpr milliseconds kFirstAcceptPause{5};
constexpr milliseconds kLongestAcceptPause{1000};

// Shared bodies from this size on leave with sendfile: below it, copying
// costs less than the page references do.
constexpr size_t kSendfileMinimum = 16 * 1024;

// The blocking pool's size when ServerOptions leaves it open.
constexpr unsigned kBlockingThreadsPerNetworkThread = 16;

constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// The point in time `limit` after `from`; a limit of zero or less means none.
Clock::time_point Deadline(Clock::time_point from, milliseconds limit) {
  return limit.count() > 0 ? from + limit : Clock::time_point::max();
}

void AppendNumber(uint64_t n, std::string* out) {
  char digits[20];
  auto result = std::to_chars(digits, digits + sizeof digits, n);
  out->append(digits, result.ptr);
}

// Appends the current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"). Each thread formats it at most once per second.
void AppendHttpDate(std::string* out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t formatted_second = -1;
  thread_local char text[32];
  time_t now = time(nullptr);
  if (now != formatted_second) {
    struct tm utc;
    gmtime_r(&now, &utc);
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
             utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
             utc.tm_sec);
    formatted_second = now;
  }
  out->append(text);
}

// A header value or name must not end the header line early.
void AppendWithoutLineBreaks(std::string_view s, std::string* out) {
  size_t start = out->size();
  out->append(s);
  std::replace_if(out->begin() + static_cast<std::ptrdiff_t>(start), out->end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// sendfile has no MSG_NOSIGNAL: to a peer that is gone it raises SIGPIPE
// in the calling thread, which by default ends the process. Blocked in the
// network threads, the signal is left pending and the call fails with EPIPE.
void BlockBrokenPipeSignal() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

// Errors that only mean the peer went away or a time limit passed: not worth
// a diagnostic.
bool IsRoutineDisconnect(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::not_connected || ec == beast::error::timeout ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == bhttp::error::short_read;
}

// ---------------------------------------------------------------------------
// The reply a handler writes, buffered whole until the handler returns. Its
// storage is reused from one request to the next on a connection.
class BufferedReply final : public ResponseWriter {
 public:
  explicit BufferedReply(const std::function<void(std::string_view)>& log) : log_(log) {}

  // Starts a new, empty reply. For HEAD the body is counted but not sent.
  void Reset(bool head_request) {
    header_count_ = 0;
    status_ = 0;
    body_.clear();
    shared_body_.reset();
    head_request_ = head_request;
  }

  void SetHeader(std::string_view name, std::string_view value) override {
    if (status_ != 0 || IsServerHeader(name)) return;
    Header* slot = Find(name);
    if (slot == nullptr) {
      if (header_count_ == headers_.size()) headers_.emplace_back();
      slot = &headers_[header_count_++];
      slot->name.clear();
      AppendWithoutLineBreaks(name, &slot->name);
    }
    slot->value.clear();
    AppendWithoutLineBreaks(value, &slot->value);
  }

  void WriteHeader(int status) override {
    if (status_ != 0) {
      std::string note = "http: superfluous WriteHeader(";
      AppendNumber(static_cast<uint64_t>(std::max(status, 0)), &note);
      note += ") after the reply began with ";
      AppendNumber(static_cast<uint64_t>(status_), &note);
      log_(note);
      return;
    }
    if (status < 100 || status > 999) {
      std::string note = "http: invalid status code ";
      note += std::to_string(status);
      note += ", replying 500";
      log_(note);
      status = 500;
    }
    status_ = status;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (shared_body_) {
      body_.assign(*shared_body_);
      shared_body_.reset();
    }
    body_.append(data);
    return true;
  }

  bool WriteOwned(std::string&& data) override {
    if (!body().empty()) return Write(data);
    if (status_ == 0) status_ = 200;
    body_.swap(data);  // a large reply is sent from where it was built
    return true;
  }

  bool WriteShared(std::shared_ptr<const std::string> data) override {
    if (!body().empty()) return Write(*data);
    if (status_ == 0) status_ = 200;
    shared_body_ = std::move(data);  // sent from where it is kept
    return true;
  }

  // Renders the status line and headers into `out` (replacing its content).
  // HTTP/1.0 keep-alive is announced; a closing connection says so.
  void RenderHead(int version, bool close_after, std::string* out) const {
    int status = status_ == 0 ? 200 : status_;
    out->assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    AppendNumber(static_cast<uint64_t>(status), out);
    out->push_back(' ');
    bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
    if (known != bhttp::status::unknown) out->append(bhttp::obsolete_reason(known));
    out->append("\r\n");
    bool has_content_type = false;
    for (size_t i = 0; i < header_count_; ++i) {
      has_content_type = has_content_type || EqualsIgnoreCase(headers_[i].name, "Content-Type");
      out->append(headers_[i].name).append(": ").append(headers_[i].value).append("\r\n");
    }
    if (!has_content_type && !body().empty()) {
      out->append("Content-Type: ").append(kDefaultContentType).append("\r\n");
    }
    out->append("Date: ");
    AppendHttpDate(out);
    out->append("\r\nContent-Length: ");
    AppendNumber(body().size(), out);
    out->append("\r\n");
    if (close_after) {
      out->append("Connection: close\r\n");
    } else if (version == 10) {
      out->append("Connection: keep-alive\r\n");
    }
    out->append("\r\n");
  }

  // The bytes that follow the head on the wire.
  std::string_view body_to_send() const { return head_request_ ? std::string_view() : body(); }
  // The same bytes, when they are shared storage that others send too.
  const std::shared_ptr<const std::string>* shared_body_to_send() const {
    return head_request_ || !shared_body_ ? nullptr : &shared_body_;
  }

  // Gives back memory that one unusually large reply made grow, and lets go
  // of a shared body.
  void TrimCapacity() {
    shared_body_.reset();
    if (body_.capacity() > kKeptCapacity) {
      body_.clear();
      body_.shrink_to_fit();
    }
  }

 private:
  struct Header {
    std::string name;
    std::string value;
  };

  // Framing and Date belong to the server.
  static bool IsServerHeader(std::string_view name) {
    return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Date") ||
           EqualsIgnoreCase(name, "Connection") || EqualsIgnoreCase(name, "Transfer-Encoding");
  }

  std::string_view body() const { return shared_body_ ? std::string_view(*shared_body_) : body_; }

  Header* Find(std::string_view name) {
    for (size_t i = 0; i < header_count_; ++i) {
      if (EqualsIgnoreCase(headers_[i].name, name)) return &headers_[i];
    }
    return nullptr;
  }

  const std::function<void(std::string_view)>& log_;
  // headers_[0, header_count_) are in use; the rest keep their capacity.
  std::vector<Header> headers_;
  size_t header_count_ = 0;
  int status_ = 0;  // 0 until fixed
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // the body instead of body_ when set
  bool head_request_ = false;
};

class Session;
class Listener;

// ---------------------------------------------------------------------------
// What the listener, the sessions and the Server share: the options, the
// io_contexts, the registry of open connections and the serving state.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(ServerOptions options);
  ~ServerCore();

  const ServerOptions& options() const { return options_; }
  // The network contexts, one per network thread.
  size_t network_count() const { return network_.size(); }
  net::io_context& network(size_t i) { return *network_[i]; }
  // Where the handlers that may_block picks run.
  Executor blocking_executor() { return blocking_->get_executor(); }
  // Notes a diagnostic through the configured sink.
  void Log(std::string_view message) const { log_(message); }
  // The configured sink, for the reply writers to hold on to.
  const std::function<void(std::string_view)>& log_sink() const { return log_; }
  // The memory files of the large shared bodies sent lately.
  SharedBodyFiles& body_files() { return body_files_; }
  // True once Shutdown has begun: connections close after their reply.
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // Records an open connection; the handle is given back to Unregister.
  std::list<std::weak_ptr<Session>>::iterator Register(std::weak_ptr<Session> session);
  void Unregister(std::list<std::weak_ptr<Session>>::iterator handle);

  Status ListenAndServe(bool* closed);
  Status Shutdown(milliseconds deadline);

  // Shuts down (without grace) if serving and waits until ListenAndServe has
  // returned, so that the Server can go away.
  void StopForDestruction();

 private:
  enum class State { kNew, kStarting, kServing, kStopping, kStopped };

  Status Listen(Acceptor* acceptor);
  unsigned NetworkThreadCount() const;
  unsigned BlockingThreadCount() const;

  ServerOptions options_;
  std::function<void(std::string_view)> log_;
  SharedBodyFiles body_files_;
  std::atomic<bool> shutting_down_{false};

  std::mutex mu_;
  std::condition_variable changed_;  // state_, sessions_ or serving_ changed
  State state_ = State::kNew;
  bool serving_ = false;  // a ListenAndServe call is running
  std::list<std::weak_ptr<Session>> sessions_;

  // Destroyed after the members below them (and in the order the
  // destructor gives): destroying a context drops the handlers still queued,
  // and with them sessions that unregister above.
  std::vector<std::unique_ptr<net::io_context>> network_;
  std::unique_ptr<net::io_context> blocking_;
  // The listening socket's own: a handler running on a network thread never
  // delays accepting, nor closing the socket when the server stops.
  std::unique_ptr<net::io_context> accepting_;
  // I/O objects go before the io_context they use.
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// One connection: reads its requests one after another on its network
// thread, runs the handler there or on a blocking thread, and sends each
// reply in one gathered write.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, ServerCore& core)
      : core_(core),
        stream_(std::move(socket)),
        reply_(core.log_sink()),
        room_timer_(stream_.get_executor()),
        accepted_(Clock::now()) {}

  ~Session() {
    if (registered_) core_.Unregister(registration_);
  }

  // Registers the connection and starts reading its first request.
  void Run() {
    registration_ = core_.Register(weak_from_this());
    registered_ = true;
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::WaitForRequest, shared_from_this()));
  }

  // Closes the connection if it is waiting for a request and has read none
  // of it; anything else finishes its request first.
  void CloseIfIdle() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->idle_) return;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

 private:
  const ServerOptions& options() const { return core_.options(); }

  // Waits for the first byte of the next request: from accept on a new
  // connection, for at most idle_timeout on a kept-alive one.
  void WaitForRequest() {
    if (core_.shutting_down()) return stream_.close();
    Clock::time_point now = Clock::now();
    if (buffer_.size() > 0) return ReadHeader(first_request_ ? accepted_ : now);
    idle_ = true;
    stream_.expires_at(first_request_ ? HeaderDeadline(accepted_)
                                      : Deadline(now, options().idle_timeout));
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
  }

  void OnFirstBytes(beast::error_code ec, size_t bytes) {
    idle_ = false;
    if (ec) return fail(ec, "read");
    buffer_.commit(bytes);
    ReadHeader(first_request_ ? accepted_ : Clock::now());
  }

  // The header limit and the whole-request limit both count from `start`.
  void ReadHeader(Clock::time_point start) {
    request_start_ = start;
    request_.Reset();
    parser_.emplace(request_, options().max_header_bytes, options().max_body_bytes);
    stream_.expires_at(HeaderDeadline(start));
    ParseHeader();
  }

  void ParseHeader() {
    beast::error_code ec = parser_->ParseHeader(buffer_);
    if (ec != bhttp::error::need_more) return OnHeader(ec);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            beast::bind_front_handler(&Session::OnHeaderBytes, shared_from_this()));
  }

  void OnHeaderBytes(beast::error_code ec, size_t bytes) {
    if (ec) return fail(ec, "read header");
    buffer_.commit(bytes);
    ParseHeader();
  }

  void OnHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return SendError(431);
    if (parser_->refusal() != 0) return SendError(parser_->refusal());
    if (IsMalformedRequest(ec)) return SendError(400);
    if (ec) return fail(ec, "read header");
    if (!ServesNamedHost()) return SendError(421);
    write_deadline_ = Deadline(Clock::now(), options().write_timeout);
    if (parser_->is_done()) return Respond();
    if (parser_->expects_continue()) return SendContinue();
    ReadBody();
  }

  bool ServesNamedHost() const {
    if (!options().serves_host) return true;
    std::optional<std::string_view> host = request_.named_host();
    return !host || options().serves_host(*host);
  }

  // The client waits for this before it sends the body.
  void SendContinue() {
    WriteAll({net::buffer(kContinueReply), net::const_buffer()}, &Session::OnContinueSent);
  }

  void OnContinueSent(beast::error_code ec) {
    if (ec) return fail(ec, "write 100-continue");
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_at(Deadline(request_start_, options().read_timeout));
    ParseBody();
  }

  void ParseBody() {
    beast::error_code ec = parser_->ParseBody(buffer_);
    if (ec != bhttp::error::need_more) return OnBody(ec);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kDrainChunk)),
                            beast::bind_front_handler(&Session::OnBodyBytes, shared_from_this()));
  }

  void OnBodyBytes(beast::error_code ec, size_t bytes) {
    // A body always has its length or its last chunk: ending before is a
    // partial request.
    if (ec == net::error::eof) ec = bhttp::error::partial_message;
    if (ec) return OnBody(ec);
    buffer_.commit(bytes);
    ParseBody();
  }

  void OnBody(beast::error_code ec) {
    // Over the limit: the handler gets the first part, then the connection
    // closes, since the rest of the body is never read.
    if (request_.body_over_limit()) return Respond();
    if (IsMalformedRequest(ec)) return SendError(400);
    if (ec) return fail(ec, "read body");
    Respond();
  }

  // Runs the handler and sends what it wrote.
  void Respond() {
    if (request_.asks_about_server()) {  // "OPTIONS *": nothing to say but yes
      reply_.Reset(false);
      reply_.WriteHeader(200);
      return AfterHandler(true);
    }
    reply_.Reset(request_.method() == "HEAD");
    if (options().may_block && options().may_block(request_)) {
      // Nothing else touches the session until it is back on its network
      // thread: none of its operations is pending, and CloseIfIdle leaves a
      // connection alone while it answers a request.
      net::post(core_.blocking_executor(),
                [self = shared_from_this(), home = stream_.get_executor()]() mutable {
                  bool handled = self->CallHandler();
                  net::post(home, [self = std::move(self), handled] { self->AfterHandler(handled); });
                });
      return;
    }
    AfterHandler(CallHandler());
  }

  // False when the handler threw.
  bool CallHandler() {
    try {
      options().handler(reply_, request_);
      return true;
    } catch (const std::exception& e) {
      core_.Log(std::string("http: handler failed: ") + e.what());
      return false;
    }
  }

  void AfterHandler(bool handled) {
    // The reply may be half made: the client gets none.
    if (!handled) return stream_.close();
    input_left_unread_ = request_.body_over_limit();
    close_after_reply_ =
        input_left_unread_ || !parser_->keep_alive() || core_.shutting_down();
    SendReply(request_.version());
  }

  // Answers a request that could not be read or is not served, then closes
  // without reading the rest of it. The body is the status line's text.
  void SendError(int status) {
    reply_.Reset(false);
    reply_.WriteHeader(status);
    std::string body;
    AppendNumber(static_cast<uint64_t>(status), &body);
    body.push_back(' ');
    body.append(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
    reply_.Write(body);
    input_left_unread_ = true;
    close_after_reply_ = true;
    write_deadline_ = Deadline(Clock::now(), options().write_timeout);
    SendReply(11);
  }

  // Head and body leave in one gathered write, or a large shared body from
  // its memory file after the head.
  void SendReply(int version) {
    reply_.RenderHead(version, close_after_reply_, &head_);
    const std::shared_ptr<const std::string>* shared = reply_.shared_body_to_send();
    if (shared != nullptr && (*shared)->size() >= kSendfileMinimum) {
      body_file_ = core_.body_files().Find(*shared);
      if (body_file_) {
        head_sent_ = 0;
        body_file_sent_ = 0;
        return SendFromBodyFile();
      }
    }
    WriteAll({net::buffer(head_), net::buffer(reply_.body_to_send())}, &Session::OnReplySent);
  }

  // Sends what the socket takes at once of the head (held back with
  // MSG_MORE so that it leaves with the body) and of the body file, and
  // waits for room for the rest; none of it after the write deadline.
  void SendFromBodyFile() {
    const int socket = stream_.socket().native_handle();
    while (body_file_sent_ < body_file_->size()) {
      if (Clock::now() >= write_deadline_) return FinishBodyFile(beast::error::timeout);
      ssize_t n;
      if (head_sent_ < head_.size()) {
        n = ::send(socket, head_.data() + head_sent_, head_.size() - head_sent_,
                   MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        off_t offset = static_cast<off_t>(body_file_sent_);
        n = ::sendfile(socket, body_file_->fd(), &offset, body_file_->size() - body_file_sent_);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitForRoom();
      if (n < 0) return FinishBodyFile(beast::error_code(errno, beast::system_category()));
      if (n == 0) return FinishBodyFile(net::error::broken_pipe);
      (head_sent_ < head_.size() ? head_sent_ : body_file_sent_) += static_cast<size_t>(n);
    }
    FinishBodyFile({});
  }

  // The stream's own timer covers only its reads and writes, so a wait for
  // room has a timer of its own that cancels it at the write deadline.
  void WaitForRoom() {
    waiting_for_room_ = true;
    room_timer_.expires_at(write_deadline_);
    room_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->waiting_for_room_) self->stream_.socket().cancel();
    });
    stream_.socket().async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      self->waiting_for_room_ = false;
      self->room_timer_.cancel();
      if (ec == net::error::operation_aborted) ec = beast::error::timeout;
      if (ec) return self->FinishBodyFile(ec);
      self->SendFromBodyFile();
    });
  }

  void FinishBodyFile(beast::error_code ec) {
    body_file_.reset();
    OnReplySent(ec);
  }

  // Sends `pieces` whole before the write deadline, then calls `next`. The
  // stream's timer cuts a write that is still waiting at the deadline, but a
  // write that starts after it would go out unchecked as long as the socket
  // takes the bytes at once (a handler that outlived the limit, a client
  // that reads just fast enough): so none starts after the deadline.
  void WriteAll(std::array<net::const_buffer, 2> pieces,
                void (Session::*next)(beast::error_code)) {
    unsent_.emplace(pieces);
    after_write_ = next;
    stream_.expires_at(write_deadline_);
    WriteSome();
  }

  void WriteSome() {
    if (beast::buffer_bytes(*unsent_) == 0) return (this->*after_write_)({});
    if (Clock::now() >= write_deadline_) return (this->*after_write_)(beast::error::timeout);
    stream_.async_write_some(*unsent_,
                             beast::bind_front_handler(&Session::OnWrote, shared_from_this()));
  }

  void OnWrote(beast::error_code ec, size_t bytes) {
    if (ec) return (this->*after_write_)(ec);
    unsent_->consume(bytes);
    WriteSome();
  }

  void OnReplySent(beast::error_code ec) {
    if (ec) return fail(ec, "write");
    if (close_after_reply_) return input_left_unread_ ? Linger() : stream_.close();
    first_request_ = false;
    request_.TrimCapacity(kKeptCapacity);
    reply_.TrimCapacity();
    if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
    WaitForRequest();
  }

  // Ends a connection whose client may still be sending: no more output,
  // then its input is drained for a short while, so that closing with unread
  // input does not reset the connection before the client has read the reply.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerLimit);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            beast::bind_front_handler(&Session::OnDrained, shared_from_this()));
  }

  void OnDrained(beast::error_code ec, size_t) {
    if (ec) return;  // the client closed, or the linger time passed
    Drain();
  }

  // Every failed step ends here; the connection closes as the session goes.
  void fail(beast::error_code ec, const char* what) {
    if (IsRoutineDisconnect(ec)) return;
    core_.Log(std::string("http: ") + what + ": " + ec.message());
  }

  Clock::time_point HeaderDeadline(Clock::time_point start) const {
    return std::min(Deadline(start, options().read_header_timeout),
                    Deadline(start, options().read_timeout));
  }

  ServerCore& core_;
  Stream stream_;
  beast::flat_buffer buffer_;
  IncomingRequest request_;
  std::optional<RequestParser> parser_;  // re-emplaced for every request
  BufferedReply reply_;
  std::string head_;  // the rendered status line and headers
  // While a body leaves from its memory file: the file, and how much of the
  // head and of the file the socket has taken.
  std::shared_ptr<const BodyFile> body_file_;
  size_t head_sent_ = 0;
  size_t body_file_sent_ = 0;
  net::steady_timer room_timer_;
  bool waiting_for_room_ = false;
  // What WriteAll has yet to send, and where it goes on afterwards.
  std::optional<beast::buffers_suffix<std::array<net::const_buffer, 2>>> unsent_;
  void (Session::*after_write_)(beast::error_code) = nullptr;
  Clock::time_point accepted_;
  Clock::time_point request_start_;
  Clock::time_point write_deadline_;
  bool first_request_ = true;
  bool idle_ = false;  // waiting for a request, none of it read
  bool close_after_reply_ = false;
  bool input_left_unread_ = false;  // part of the request was never read
  bool registered_ = false;
  std::list<std::weak_ptr<Session>>::iterator registration_;
};

// ---------------------------------------------------------------------------
// Accepts connections and starts a session for each. A failing accept is
// noted and retried after a pause, never in a tight loop.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(ServerCore& core, Acceptor&& acceptor)
      : core_(core), acceptor_(std::move(acceptor)), pause_timer_(acceptor_.get_executor()) {}

  void Run() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::Accept, shared_from_this()));
  }

  // Closes the listening socket; `done` receives the outcome.
  void Close(std::shared_ptr<std::promise<beast::error_code>> done) {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this(), done] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->pause_timer_.cancel();
      done->set_value(ec);
    });
  }

 private:
  // The new connection goes straight to the next network context in turn.
  void Accept() {
    net::io_context& context = core_.network(next_context_);
    next_context_ = (next_context_ + 1) % core_.network_count();
    acceptor_.async_accept(context.get_executor(),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec, Socket socket) {
    if (!acceptor_.is_open()) return;  // closed by Shutdown
    if (ec) return PauseAfterFailure(ec);
    pause_ = milliseconds(0);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A reply's body file is sent with sendfile, which must never wait.
    socket.native_non_blocking(true, ignored);
    std::make_shared<Session>(std::move(socket), core_)->Run();
    Accept();
  }

  // Running out of descriptors or memory passes; accepting goes on after a
  // pause that doubles while the failures last.
  void PauseAfterFailure(const beast::error_code& ec) {
    pause_ = pause_.count() == 0 ? kFirstAcceptPause : std::min(2 * pause_, kLongestAcceptPause);
    std::string note = "http: Accept error: " + ec.message() + "; retrying in ";
    AppendNumber(static_cast<uint64_t>(pause_.count()), &note);
    note += "ms";
    core_.Log(note);
    pause_timer_.expires_after(pause_);
    pause_timer_.async_wait(beast::bind_front_handler(&Listener::OnPauseOver, shared_from_this()));
  }

  void OnPauseOver(beast::error_code) {
    if (acceptor_.is_open()) Accept();
  }

  ServerCore& core_;
  Acceptor acceptor_;
  net::steady_timer pause_timer_;
  milliseconds pause_{0};
  size_t next_context_ = 0;
};

// ---------------------------------------------------------------------------

ServerCore::ServerCore(ServerOptions options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : std::function<void(std::string_view)>(LogDiagnostic)),
      blocking_(std::make_unique<net::io_context>()),
      accepting_(std::make_unique<net::io_context>(1)) {
  // One thread runs each. Told so, a context queues what its own thread
  // posts without taking its lock, and wakes no other thread for it.
  for (unsigned i = NetworkThreadCount(); i > 0; --i) {
    network_.push_back(std::make_unique<net::io_context>(1));
  }
}

ServerCore::~ServerCore() {
  // A pending accept holds a socket of a network context, and handlers
  // queued on the blocking context hold sessions whose sockets belong to one:
  // so those two contexts go first, then the network contexts.
  listener_.reset();
  accepting_.reset();
  blocking_.reset();
  for (std::unique_ptr<net::io_context>& context : network_) context.reset();
}

std::list<std::weak_ptr<Session>>::iterator ServerCore::Register(std::weak_ptr<Session> session) {
  std::lock_guard lock(mu_);
  return sessions_.insert(sessions_.end(), std::move(session));
}

void ServerCore::Unregister(std::list<std::weak_ptr<Session>>::iterator handle) {
  std::lock_guard lock(mu_);
  sessions_.erase(handle);
  if (sessions_.empty()) changed_.notify_all();
}

unsigned ServerCore::NetworkThreadCount() const {
  if (options_.threads > 0) return options_.threads;
  // More event loops than the CPUs they may run on would only add switches
  // between them.
  return UsableCpus();
}

unsigned ServerCore::BlockingThreadCount() const {
  if (options_.blocking_threads > 0) return options_.blocking_threads;
  // Handlers here wait for a lock or the disk, so there are many per
  // network thread: a waiting handler then holds up only its own thread,
  // and appends that wait together share one rewrite and one flush, so the
  // more can wait, the larger those batches (measured: 8 threads allowed
  // about 2.9 times the appends per second of one client, 32 threads 6
  // times).
  return kBlockingThreadsPerNetworkThread * NetworkThreadCount();
}

// Opens, binds and listens on options_.address: "host:port", "[v6]:port",
// ":port" or "" (every interface, port 80).
Status ServerCore::Listen(Acceptor* acceptor) {
  std::string_view address = options_.address;
  if (address.empty()) address = ":80";
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::string_view host;
  std::string_view port;
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::InvalidArgument(prefix + "missing port in address");
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Status::InvalidArgument(prefix + "too many colons in address");
  }
  if (port.empty()) port = "80";

  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: one dual-stack socket where IPv6 exists.
    candidates = {tcp::endpoint(net::ip::address_v6::any(), 0),
                  tcp::endpoint(net::ip::address_v4::any(), 0)};
    uint16_t number = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (err != std::errc() || end != port.data() + port.size()) {
      tcp::resolver resolver(*network_[0]);
      auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
      if (ec) return Status::IOError(prefix + "lookup port " + std::string(port) + ": " + ec.message());
      number = results.begin()->endpoint().port();
    }
    for (tcp::endpoint& e : candidates) e.port(number);
  } else {
    tcp::resolver resolver(*network_[0]);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Status::IOError(prefix + "lookup " + std::string(host) + ": " + ec.message());
    // Like other servers, a name with both kinds of address listens on IPv4.
    auto v4 = std::find_if(results.begin(), results.end(),
                           [](const auto& r) { return r.endpoint().address().is_v4(); });
    candidates = {(v4 != results.end() ? *v4 : *results.begin()).endpoint()};
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    acceptor->open(endpoint.protocol(), ec);
    if (ec == net::error::address_family_not_supported && i + 1 < candidates.size()) continue;
    if (ec) return Status::IOError(prefix + "socket: " + ec.message());
    if (endpoint.address().is_v6() && host.empty()) {
      acceptor->set_option(net::ip::v6_only(false), ec);
      if (ec) return Status::IOError(prefix + "setsockopt: " + ec.message());
    }
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return Status::IOError(prefix + "setsockopt: " + ec.message());
    acceptor->bind(endpoint, ec);
    if (ec) return Status::IOError(prefix + "bind: " + ec.message());
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Status::IOError(prefix + "listen: " + ec.message());
    break;
  }
  return Status::OK();
}

Status ServerCore::ListenAndServe(bool* closed) {
  if (closed != nullptr) *closed = false;
  {
    std::lock_guard lock(mu_);
    if (shutting_down()) {  // Shutdown came first
      if (closed != nullptr) *closed = true;
      return Status::OK();
    }
    if (state_ != State::kNew) return Status::InvalidArgument("http: Server already started");
    state_ = State::kStarting;
    serving_ = true;
  }
  // Whatever happens below, a destructor waiting for this call may go on.
  struct ServingFlag {
    ServerCore* core;
    ~ServingFlag() {
      std::lock_guard lock(core->mu_);
      core->serving_ = false;
      core->changed_.notify_all();
    }
  } serving_flag{this};

  Acceptor acceptor(accepting_->get_executor());
  // A socket makes each network context's reactor now, as the acceptor did
  // for its own: an accept onto a context would otherwise make it, and with
  // no descriptor left that fails by throwing on the accepting thread.
  for (const std::unique_ptr<net::io_context>& context : network_) {
    Socket unused(context->get_executor());
  }
  Status listened = Listen(&acceptor);
  if (!listened.ok()) {
    std::lock_guard lock(mu_);
    state_ = State::kStopped;
    if (shutting_down() && closed != nullptr) *closed = true;
    return listened;
  }
  uint16_t port = acceptor.local_endpoint().port();
  // Without them an io_context stops by itself whenever no operation is
  // pending, e.g. after Shutdown closed the acceptor and before the work it
  // posts to the sessions has run.
  std::vector<net::executor_work_guard<Executor>> keep_running;
  for (const std::unique_ptr<net::io_context>& context : network_) {
    keep_running.push_back(net::make_work_guard(*context));
  }
  keep_running.push_back(net::make_work_guard(*blocking_));
  keep_running.push_back(net::make_work_guard(*accepting_));
  {
    std::lock_guard lock(mu_);
    if (shutting_down()) {  // Shutdown came while the socket was being set up
      state_ = State::kStopped;
      if (closed != nullptr) *closed = true;
      return Status::OK();
    }
    state_ = State::kServing;
    listener_ = std::make_shared<Listener>(*this, std::move(acceptor));
    listener_->Run();
  }
  // Started outside the lock, which every new connection takes to register:
  // starting a few dozen threads takes long enough (in a sanitizer build,
  // hundreds of milliseconds) to keep the first connections waiting. The
  // listening and network threads come first, so those start being served
  // while the blocking threads are still being made. Each thread keeps the
  // core alive: after a Shutdown whose deadline passed, a thread may still
  // be inside a handler when the Server is gone.
  threads_.emplace_back([core = shared_from_this()] { core->accepting_->run(); });
  for (const std::unique_ptr<net::io_context>& owned : network_) {
    threads_.emplace_back([core = shared_from_this(), &context = *owned] {
      BlockBrokenPipeSignal();
      context.run();
    });
  }
  if (options_.may_block) {
    for (unsigned i = BlockingThreadCount(); i > 0; --i) {
      threads_.emplace_back([core = shared_from_this()] { core->blocking_->run(); });
    }
  }
  if (options_.on_listening) options_.on_listening(port);

  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return state_ == State::kStopped; });
  for (const std::unique_ptr<net::io_context>& context : network_) context->stop();
  blocking_->stop();
  accepting_->stop();
  bool connections_left = !sessions_.empty();
  lock.unlock();
  for (std::thread& t : threads_) {
    if (connections_left) {
      t.detach();  // a handler overran the deadline; it ends on its own
    } else {
      t.join();
    }
  }
  threads_.clear();
  if (closed != nullptr) *closed = true;
  return Status::OK();
}

Status ServerCore::Shutdown(milliseconds deadline) {
  Clock::time_point give_up = Clock::now() + deadline;
  std::vector<std::shared_ptr<Session>> open_sessions;
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    shutting_down_.store(true, std::memory_order_release);
    if (state_ != State::kServing) return Status::OK();
    state_ = State::kStopping;
    listener = listener_;
    for (const std::weak_ptr<Session>& weak : sessions_) {
      if (std::shared_ptr<Session> session = weak.lock()) open_sessions.push_back(session);
    }
  }

  auto closing = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> closed = closing->get_future();
  listener->Close(std::move(closing));
  for (const std::shared_ptr<Session>& session : open_sessions) session->CloseIfIdle();
  open_sessions.clear();  // outside the lock: a last reference unregisters

  Status result;
  if (closed.wait_until(give_up) != std::future_status::ready) {
    result = Status::IOError("context deadline exceeded");
  } else if (beast::error_code ec = closed.get()) {
    result = Status::IOError("close tcp " + options_.address + ": " + ec.message());
  }
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, give_up, [this] { return sessions_.empty(); })) {
    result = Status::IOError("context deadline exceeded");
  }
  state_ = State::kStopped;
  changed_.notify_all();
  return result;
}

void ServerCore::StopForDestruction() {
  Shutdown(milliseconds(0));
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !serving_; });
}

}  // namespace

struct Server::Impl final : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { impl_->StopForDestruction(); }

Status Server::ListenAndServe(bool* closed) {
  // Held for the whole call: the Server may be destroyed right after
  // Shutdown returns, before this call has finished returning.
  std::shared_ptr<Impl> impl = impl_;
  return impl->ListenAndServe(closed);
}

Status Server::Shutdown(std::chrono::milliseconds deadline) { return impl_->Shutdown(deadline); }

void LogDiagnostic(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  int stamp_size = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                            local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                            local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, static_cast<size_t>(stamp_size));
  line.append(message);
  line.push_back('\n');
  // One write, so that lines from several threads do not interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace http
