#pragma once
// Reading one HTTP/1.1 request off a connection's input: the request as
// handlers see it, Beast's parser filling it, and the framing rules of
// RFC 9112 that Beast leaves to its user (Transfer-Encoding, Host, Expect,
// the line breaks of the header section and of a chunked trailer). Knows
// nothing of sockets or time limits: the connection feeds it the bytes it
// has read and acts on the verdict.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http_exchange.hpp"

namespace http {

// Header names, coding names and the like are matched without regard to case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

// `s` without the spaces and tabs at both ends.
std::string_view TrimSpaceAndTab(std::string_view s);

// The status that a request's Transfer-Encoding list (every line, joined
// with commas) earns, or 0 when it is the one framing served here: a single
// "chunked", last. A malformed list, or a chunked that is repeated or not
// the last coding, is 400; otherwise an unknown coding is 501.
int TransferCodingRefusal(std::string_view codings);

// Whether every member of an Expect list is understood: only "100-continue"
// is, and an empty member asks for nothing.
bool ExpectationsUnderstood(std::string_view expectations);

// True for a parse error caused by what the client sent (answered with
// 400), false for the input merely ending or any other error.
bool IsMalformedRequest(const boost::beast::error_code& ec);

// Watches a request's header section as it arrives, for the line breaks
// that Beast would either wait on or read past: a bare LF (also as the
// closing empty line, where Beast waits for a CRLF that never comes), a bare
// CR, and a line folded onto the one before (a line that begins with a
// space or tab), which RFC 9112 section 5.2 lets a server refuse.
class HeaderSectionScanner {
 public:
  enum class Verdict { kIncomplete, kComplete, kMalformed };

  // `section` is what is still unparsed of the request's input: the bytes
  // seen by the calls before (less what Consumed took away) and then new
  // ones. Only the new ones are looked at; what they follow is remembered.
  Verdict Scan(std::string_view section);

  // Beast took `n` bytes from the front of the input (a line it parsed).
  void Consumed(size_t n) { seen_ -= n; }

 private:
  size_t seen_ = 0;          // bytes of the unparsed input already looked at
  size_t lines_ = 0;         // lines ended so far
  size_t line_length_ = 0;   // bytes of the current line, its CR aside
  bool after_cr_ = false;    // the last byte was a CR
  bool complete_ = false;    // the empty line has come
};

// The request as handlers see it. Its storage is reused from one request to
// the next on a connection, so a warm connection reads requests without
// allocating.
class IncomingRequest final : public Request {
 public:
  // Forgets the previous request, keeping the capacity.
  void Reset();

  // Takes the request line; false when the target is not usable (not origin-
  // or absolute-form, or an invalid percent escape in its path).
  bool SetStartLine(std::string_view method, std::string_view target, int version);

  // Takes a header line; `value` comes with spaces and tabs around it
  // already removed.
  void AddField(std::string_view name, std::string_view value);

  std::string& body_storage() { return body_; }
  void set_body_over_limit() { body_over_limit_ = true; }
  int version() const { return version_; }
  // "OPTIONS *": a question about the server, answered without a handler.
  bool asks_about_server() const { return target_ == "*"; }
  // The host the request is for: the authority of an absolute-form target,
  // which counts over any Host field (RFC 9112 section 3.2.2), else the
  // Host field; none for a request without either (HTTP/1.0 needs no Host).
  std::optional<std::string_view> named_host() const;

  // Gives back the body's memory when one unusually large request made it
  // grow past `kept_capacity`.
  void TrimCapacity(size_t kept_capacity);

  std::string_view method() const override { return method_; }
  std::string_view path() const override { return path_; }
  std::string_view raw_query() const override { return raw_query_; }
  std::string_view header(std::string_view name) const override;
  std::string_view body() const override { return body_; }
  bool body_over_limit() const override { return body_over_limit_; }

 private:
  // A header line: its name then its value, side by side in field_text_.
  struct Field {
    size_t offset;
    size_t name_size;
    size_t value_size;
  };
  // The first value of header `name`; none when it is absent.
  std::optional<std::string_view> FieldValue(std::string_view name) const;

  std::string method_;
  std::string target_;
  int version_ = 11;
  std::string path_;
  std::string_view raw_query_;  // into target_
  std::optional<std::string_view> target_authority_;  // into target_, when absolute-form
  std::string field_text_;
  std::vector<Field> fields_;
  std::string body_;
  bool body_over_limit_ = false;
};

// Reads one request into an IncomingRequest, from bytes the connection
// hands it. The body is copied into the request as it arrives, and reading
// stops once more than max_body_bytes arrived (or were announced and the
// first max_body_bytes are in): the parse then ends with error::body_limit
// and the request is marked.
//
// Once the header section is in, the framing and Host rules are checked; a
// request that breaks one ends the parse with a refusal status, before any
// body is read.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(IncomingRequest& request, size_t max_header_bytes, size_t max_body_bytes);

  // Parses the header section from the front of `input`, which the caller
  // fills from the connection between calls; consumes it once it is whole.
  // error::need_more asks for more input; no error means the header section
  // is in. Any other error ends the request: error::header_limit for a
  // section over the limit, else refusal() names the status when it is not
  // 0, else the request is malformed when IsMalformedRequest says so.
  boost::beast::error_code ParseHeader(boost::beast::flat_buffer& input);

  // Parses body bytes from the front of `input`, consuming what it parses.
  // error::need_more asks for more input; no error means the request is
  // whole. Otherwise body_over_limit() of the request, or IsMalformedRequest,
  // says why it ended.
  boost::beast::error_code ParseBody(boost::beast::flat_buffer& input);

  // The status to refuse the request with, once the header section is in;
  // 0 when it may be served.
  int refusal() const { return refusal_; }

  // True when an HTTP/1.1 client waits for "100 Continue" before it sends
  // the body.
  bool expects_continue() const;

 private:
  void on_request_impl(boost::beast::http::verb, std::string_view method, std::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, std::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field field, std::string_view name, std::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& content_length,
                         boost::beast::error_code&) override;
  size_t on_body_impl(std::string_view piece, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(uint64_t size, std::string_view, boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(uint64_t remain, std::string_view piece,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t TakeBody(std::string_view piece, boost::beast::error_code& ec);
  void MarkOverLimit(boost::beast::error_code& ec);
  int HeaderRefusal() const;
  bool TrailerMalformed(std::string_view pending) const;

  IncomingRequest& request_;
  size_t max_body_bytes_;
  HeaderSectionScanner header_scanner_;
  uint64_t announced_length_ = 0;
  uint64_t chunk_left_ = 0;  // of the chunk being read; 0 between chunks
  int host_fields_ = 0;
  bool host_valid_ = true;
  bool has_content_length_ = false;
  bool has_transfer_encoding_ = false;
  std::string transfer_codings_;  // every Transfer-Encoding line, joined
  std::string expectations_;      // every Expect line, joined
  int refusal_ = 0;
};

}  // namespace http
