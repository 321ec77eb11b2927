#include "http_request_parser.hpp"

#include <algorithm>
#include <limits>

#include "url.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Unparsed bytes of a chunked body (a chunk's size line or the trailer
// section) beyond this end the request: Beast would buffer them without end.
constexpr size_t kMaxChunkLineOrTrailer = 64 * 1024;

// tchar of RFC 9110: what a method, a field name or a coding name is made of.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Calls `visit` with each member of a comma-separated field value, spaces
// and tabs around it removed (empty members included); stops when it
// returns false. Returns whether every member was visited.
template <typename Visit>
bool ForEachListMember(std::string_view list, Visit visit) {
  while (true) {
    size_t comma = list.find(',');
    if (!visit(TrimSpaceAndTab(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

void AppendListMember(std::string_view value, std::string* list) {
  if (!list->empty()) list->append(", ");
  list->append(value);
}

std::string_view Unparsed(const beast::flat_buffer& input) {
  return {static_cast<const char*>(input.data().data()), input.size()};
}

}  // namespace

std::string_view TrimSpaceAndTab(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// Any other list would be framed differently by some proxy in front, so the
// body is never read. A chunked that is not last leaves the body's length
// unknown (RFC 9112 section 6.3), which is a 400 even beside an unknown
// coding.
int TransferCodingRefusal(std::string_view codings) {
  int chunked = 0;
  bool unknown = false;
  bool chunked_last = false;
  bool well_formed = ForEachListMember(codings, [&](std::string_view member) {
    std::string_view name = TrimSpaceAndTab(member.substr(0, member.find(';')));
    if (!IsToken(name)) return false;
    bool is_chunked = EqualsIgnoreCase(name, "chunked");
    if (is_chunked && name.size() != member.size()) return false;  // chunked has no parameters
    chunked += is_chunked ? 1 : 0;
    unknown = unknown || !is_chunked;
    chunked_last = is_chunked;
    return true;
  });
  if (!well_formed || chunked > 1 || (chunked == 1 && !chunked_last)) return 400;
  if (unknown) return 501;
  return chunked == 1 ? 0 : 400;
}

bool ExpectationsUnderstood(std::string_view expectations) {
  return ForEachListMember(expectations, [](std::string_view member) {
    return member.empty() || EqualsIgnoreCase(member, "100-continue");
  });
}

bool IsMalformedRequest(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::need_more && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::short_read;
}

// ---------------------------------------------------------------------------

HeaderSectionScanner::Verdict HeaderSectionScanner::Scan(std::string_view section) {
  // One byte at a time, with what came before kept here rather than looked
  // up in `section`: Beast takes the request line off the input as soon as
  // it is whole, so the bytes before the new ones may be gone.
  for (; seen_ < section.size() && !complete_; ++seen_) {
    const char c = section[seen_];
    if (after_cr_) {
      if (c != '\n') return Verdict::kMalformed;  // a bare CR
      after_cr_ = false;
      complete_ = line_length_ == 0 && lines_ > 0;  // the empty line
      ++lines_;
      line_length_ = 0;
    } else if (c == '\r') {
      after_cr_ = true;
    } else if (c == '\n') {
      return Verdict::kMalformed;  // a bare LF
    } else {
      if (line_length_ == 0 && lines_ > 0 && (c == ' ' || c == '\t')) {
        return Verdict::kMalformed;  // a line folded onto the one before
      }
      ++line_length_;
    }
  }
  return complete_ ? Verdict::kComplete : Verdict::kIncomplete;
}

// ---------------------------------------------------------------------------

void IncomingRequest::Reset() {
  field_text_.clear();
  fields_.clear();
  body_.clear();
  body_over_limit_ = false;
}

bool IncomingRequest::SetStartLine(std::string_view method, std::string_view target, int version) {
  method_.assign(method);
  target_.assign(target);
  version_ = version;
  std::string_view rest = target_;
  target_authority_.reset();
  // "*" names the server itself, which only OPTIONS can ask about.
  if (rest == "*" && method_ != "OPTIONS") return false;
  if (rest != "*" && (rest.empty() || rest.front() != '/')) {
    // absolute-form: scheme "://" authority [path] ["?" query]
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
    target_authority_ = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
  }
  size_t query_start = rest.find('?');
  raw_query_ = query_start == std::string_view::npos ? std::string_view()
                                                     : rest.substr(query_start + 1);
  return http::PercentDecode(rest.substr(0, query_start), /*plus_as_space=*/false, &path_);
}

void IncomingRequest::AddField(std::string_view name, std::string_view value) {
  fields_.push_back({field_text_.size(), name.size(), value.size()});
  field_text_.append(name);
  field_text_.append(value);
}

void IncomingRequest::TrimCapacity(size_t kept_capacity) {
  if (body_.capacity() > kept_capacity) {
    body_.clear();
    body_.shrink_to_fit();
  }
}

std::optional<std::string_view> IncomingRequest::named_host() const {
  if (target_authority_) return target_authority_;
  return FieldValue("Host");
}

std::string_view IncomingRequest::header(std::string_view name) const {
  return FieldValue(name).value_or(std::string_view());
}

std::optional<std::string_view> IncomingRequest::FieldValue(std::string_view name) const {
  std::string_view text = field_text_;
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(text.substr(f.offset, f.name_size), name)) {
      return text.substr(f.offset + f.name_size, f.value_size);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

RequestParser::RequestParser(IncomingRequest& request, size_t max_header_bytes,
                             size_t max_body_bytes)
    : request_(request), max_body_bytes_(max_body_bytes) {
  header_limit(static_cast<uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  // Counted here instead, so that the first part is kept. (Beast 1.74
  // treats an empty limit as zero for a Content-Length, hence the maximum.)
  body_limit(std::numeric_limits<uint64_t>::max());
}

beast::error_code RequestParser::ParseHeader(beast::flat_buffer& input) {
  // Looked over before Beast parses it, after every read: a malformed line
  // break is refused the moment it arrives.
  if (header_scanner_.Scan(Unparsed(input)) == HeaderSectionScanner::Verdict::kMalformed) {
    refusal_ = 400;
    return bhttp::error::bad_line_ending;
  }
  beast::error_code ec;
  if (input.size() > 0) {
    const size_t used = put(input.data(), ec);
    input.consume(used);
    header_scanner_.Consumed(used);
  }
  if (!ec && !is_header_done()) ec = bhttp::error::need_more;
  return ec;
}

// The body is parsed as it arrives, with a look at what stays unparsed after
// each read: Beast's own read loop would wait without end (or until the read
// limit) for a chunked body's trailer that can never end.
beast::error_code RequestParser::ParseBody(beast::flat_buffer& input) {
  eager(true);
  beast::error_code ec;
  while (input.size() > 0 && !is_done()) {
    size_t used = put(input.data(), ec);
    input.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return ec;
    if (used == 0) break;
  }
  if (is_done()) return ec;
  std::string_view pending = Unparsed(input);
  if (pending.size() > kMaxChunkLineOrTrailer || TrailerMalformed(pending)) {
    return bhttp::error::bad_chunk;
  }
  return bhttp::error::need_more;
}

bool RequestParser::expects_continue() const {
  return request_.version() >= 11 && EqualsIgnoreCase(request_.header("Expect"), "100-continue");
}

void RequestParser::on_request_impl(bhttp::verb, std::string_view method, std::string_view target,
                                    int version, beast::error_code& ec) {
  if (!request_.SetStartLine(method, target, version)) ec = bhttp::error::bad_target;
}

// Never called for a request parser.
void RequestParser::on_response_impl(int, std::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_status;
}

void RequestParser::on_field_impl(bhttp::field field, std::string_view name, std::string_view value,
                                  beast::error_code&) {
  value = TrimSpaceAndTab(value);
  request_.AddField(name, value);
  switch (field) {
    case bhttp::field::host:
      ++host_fields_;
      host_valid_ = host_valid_ && http::IsValidHost(value);
      break;
    case bhttp::field::content_length:
      has_content_length_ = true;
      break;
    case bhttp::field::transfer_encoding:
      AppendListMember(value, &transfer_codings_);
      has_transfer_encoding_ = true;
      break;
    case bhttp::field::expect:
      AppendListMember(value, &expectations_);
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  refusal_ = HeaderRefusal();
  if (refusal_ != 0) ec = bhttp::error::bad_value;
}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& content_length,
                                      beast::error_code&) {
  announced_length_ = content_length.value_or(0);
  // The body is kept in memory once: size it for what was announced.
  request_.body_storage().reserve(
      static_cast<size_t>(std::min<uint64_t>(announced_length_, max_body_bytes_)));
}

size_t RequestParser::on_body_impl(std::string_view piece, beast::error_code& ec) {
  return TakeBody(piece, ec);
}

void RequestParser::on_chunk_header_impl(uint64_t size, std::string_view, beast::error_code& ec) {
  chunk_left_ = size;
  if (size > 0 && request_.body_storage().size() == max_body_bytes_) MarkOverLimit(ec);
}

size_t RequestParser::on_chunk_body_impl(uint64_t remain, std::string_view piece,
                                         beast::error_code& ec) {
  size_t taken = TakeBody(piece, ec);
  chunk_left_ = remain - taken;
  return taken;
}

size_t RequestParser::TakeBody(std::string_view piece, beast::error_code& ec) {
  std::string& body = request_.body_storage();
  size_t room = max_body_bytes_ - body.size();
  if (piece.size() > room) {
    body.append(piece.substr(0, room));
    MarkOverLimit(ec);
    return room;
  }
  body.append(piece);
  // The client announced more than fits: no need to wait for the rest.
  if (body.size() == max_body_bytes_ && announced_length_ > max_body_bytes_) {
    MarkOverLimit(ec);
  }
  return piece.size();
}

void RequestParser::MarkOverLimit(beast::error_code& ec) {
  request_.set_body_over_limit();
  ec = bhttp::error::body_limit;
}

// RFC 9112 sections 3.2 and 6, and RFC 9110 section 10.1.1.
int RequestParser::HeaderRefusal() const {
  // HTTP/1.1 needs exactly one Host; no request may carry two, or a
  // value that is no host.
  if (host_fields_ > 1 || !host_valid_ || (host_fields_ == 0 && request_.version() >= 11)) {
    return 400;
  }
  if (has_transfer_encoding_) {
    // Beside Content-Length, or in HTTP/1.0, which has no transfer
    // codings, the framing is ambiguous.
    if (has_content_length_ || request_.version() < 11) return 400;
    if (int status = TransferCodingRefusal(transfer_codings_); status != 0) return status;
  }
  if (!ExpectationsUnderstood(expectations_)) return 417;
  return 0;
}

// True when the input not yet parsed, `pending`, is the last chunk and a
// trailer section with a line that does not end in CRLF. Beast would wait
// for the blank line after it until the read limit; such a request is
// malformed the moment the line is seen.
bool RequestParser::TrailerMalformed(std::string_view pending) const {
  if (!chunked() || chunk_left_ != 0) return false;  // not at a chunk's size line
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);  // ends the chunk before
  size_t digits_end = pending.find_first_not_of("0123456789abcdefABCDEF");
  if (digits_end == 0 || pending.substr(0, digits_end).find_first_not_of('0') !=
                             std::string_view::npos) {
    return false;  // not the last chunk
  }
  size_t line_end = pending.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  std::string_view trailer = pending.substr(line_end + 2);
  for (size_t i = 0; i < trailer.size(); ++i) {
    bool bare_line_feed = trailer[i] == '\n' && (i == 0 || trailer[i - 1] != '\r');
    bool bare_return = trailer[i] == '\r' && i + 1 < trailer.size() && trailer[i + 1] != '\n';
    if (bare_line_feed || bare_return) return true;
  }
  return false;
}

}  // namespace http
