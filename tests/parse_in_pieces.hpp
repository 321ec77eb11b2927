#pragma once
// Feeding a raw request to a RequestParser a few bytes at a time, as reads
// off a connection would deliver it, for the parser's tests and its fuzz
// target.

#include <algorithm>
#include <string>
#include <string_view>

#include "http_request_parser.hpp"

// Where a request ended, and what is left of the input after it.
struct ParsedInPieces {
  boost::beast::error_code header_ec;
  boost::beast::error_code body_ec;
  int refusal = 0;
  bool expects_continue = false;
  http::IncomingRequest request;
  std::string unparsed;  // what is left for the next request
};

// Parses one request from `raw`, handing the parser `piece` bytes (at least
// 1) each time it asks for more.
inline void ParseInPieces(std::string_view raw, size_t piece, ParsedInPieces* out,
                          size_t max_body = 1 << 20) {
  namespace bhttp = boost::beast::http;
  http::RequestParser parser(out->request, 1 << 16, max_body);
  boost::beast::flat_buffer input;
  auto feed = [&] {
    size_t n = std::min(piece, raw.size());
    if (n == 0) return false;
    auto room = input.prepare(n);
    std::copy_n(raw.data(), n, static_cast<char*>(room.data()));
    input.commit(n);
    raw.remove_prefix(n);
    return true;
  };
  do {
    out->header_ec = parser.ParseHeader(input);
  } while (out->header_ec == bhttp::error::need_more && feed());
  out->refusal = parser.refusal();
  if (!out->header_ec) {
    out->expects_continue = parser.expects_continue();
    do {
      out->body_ec = parser.is_done() ? boost::beast::error_code() : parser.ParseBody(input);
    } while (out->body_ec == bhttp::error::need_more && feed());
  }
  out->unparsed.assign(static_cast<const char*>(input.data().data()), input.size());
  out->unparsed.append(raw);
}
