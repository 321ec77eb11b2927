// The request parser fed the same bytes in pieces of every size from 1 to
// 16 and all at once: read sizes are up to the network, so once the input
// holds a whole request (or enough of one to refuse it), each must give the
// client the same answer, the handler the same request, and the next
// request the same leftover input.
//
// Not compared: input that ends inside a request, which may be refused at
// once when it arrives whole and only later when it arrives in pieces; and
// which of two faults a refusal names, since both are answered alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/parse_in_pieces.hpp"

namespace {

namespace bhttp = boost::beast::http;

bool EndedInside(const ParsedInPieces& p) {
  return p.header_ec == bhttp::error::need_more || p.body_ec == bhttp::error::need_more;
}

// What the connection does with the request: the status it refuses it
// with, -1 when it closes without a reply, 0 when the handler runs.
int Answer(const ParsedInPieces& p) {
  if (p.header_ec == bhttp::error::header_limit) return 431;
  if (p.header_ec && p.refusal != 0) return p.refusal;
  if (p.header_ec) return http::IsMalformedRequest(p.header_ec) ? 400 : -1;
  if (p.request.body_over_limit()) return 0;
  if (p.body_ec) return http::IsMalformedRequest(p.body_ec) ? 400 : -1;
  return 0;
}

bool SameOutcome(const ParsedInPieces& a, const ParsedInPieces& b) {
  if (EndedInside(a) || EndedInside(b)) return true;
  if (Answer(a) != Answer(b)) return false;
  if (Answer(a) != 0) return true;
  const http::IncomingRequest &x = a.request, &y = b.request;
  return a.expects_continue == b.expects_continue && x.method() == y.method() &&
         x.path() == y.path() && x.raw_query() == y.raw_query() && x.body() == y.body() &&
         x.body_over_limit() == y.body_over_limit() &&
         (x.body_over_limit() || a.unparsed == b.unparsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParsedInPieces whole, in_pieces;
  ParseInPieces(raw, raw.size() + 1, &whole, 64);
  ParseInPieces(raw, piece, &in_pieces, 64);
  if (!SameOutcome(whole, in_pieces)) abort();
  return 0;
}
