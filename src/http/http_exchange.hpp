#pragma once
// One HTTP exchange as a handler sees it: the request it reads, the writer
// its reply goes into, and the handler itself. The server, the request
// parser, the router and the handlers all speak these, and none of them
// needs to know the others to do so.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// One request as the handler sees it. Views stay valid for the handler call.
class Request {
 public:
  virtual ~Request() = default;
  // The method exactly as sent ("GET", "get", ...).
  virtual std::string_view method() const = 0;
  // The percent-decoded path of the request target.
  virtual std::string_view path() const = 0;
  // The raw query (after '?', not decoded); empty when there is none.
  virtual std::string_view raw_query() const = 0;
  // The first value of header `name` (matched without regard to case), with
  // spaces and tabs at both ends removed; empty when absent.
  virtual std::string_view header(std::string_view name) const = 0;
  // The request body, at most the server's body limit.
  virtual std::string_view body() const = 0;
  // True when the client sent more body than the limit; the server then
  // answers with "Connection: close" and closes the connection.
  virtual bool body_over_limit() const = 0;
};

// What a handler writes its reply into.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets (replaces) a reply header. Ignored once the status is fixed, and
  // for the headers the server writes itself (Content-Length, Date,
  // Connection, Transfer-Encoding).
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Fixes the status. Only the first call (or the first Write) counts; a
  // later call is noted on standard error.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, fixing status 200 if no status was set. A body
  // written without a Content-Type gets "text/plain; charset=utf-8". Returns
  // false when the bytes cannot be delivered. The server's writer buffers
  // the whole reply until the handler returns, so it always returns true.
  virtual bool Write(std::string_view data) = 0;
  // Write for a body built whole beforehand: the writer may take over the
  // storage of `data` instead of copying it, leaving `data` unspecified.
  virtual bool WriteOwned(std::string&& data) { return Write(data); }
  // Write for a body that others share and nobody changes: the writer may
  // hold on to `data` until the reply is sent instead of copying it.
  virtual bool WriteShared(std::shared_ptr<const std::string> data) { return Write(*data); }
};

// Answers one request: everything it has to say goes into the writer.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace http
