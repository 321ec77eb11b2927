#pragma once
// Percent-decoding of request targets and their query strings, and the
// form of a Host header.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Decodes "%XY" (two hex digits) into the byte XY, and '+' into a space
// when `plus_as_space`, replacing the content of `out` (whose capacity is
// reused). False when a '%' is not followed by two hex digits.
bool PercentDecode(std::string_view in, bool plus_as_space, std::string* out);

// Decodes one query component: '+' becomes a space and "%XY" (two hex
// digits) the byte XY. Empty when the component holds any other '%'.
std::optional<std::string> UnescapeQueryComponent(std::string_view component);

// The value of the first piece of `raw_query` whose decoded name is exactly
// `name`, or "" when there is none. Pieces are cut at every '&'; a piece that
// holds a ';' or a bad escape is dropped; a piece without '=' has an empty
// value.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

// True when `host` is `uri-host [":" port]`: a registered name (unreserved
// characters, sub-delimiters and "%XY" escapes), an IPv4 address, or an IPv6
// or future address in brackets, then an optional colon and digits. The
// empty text is accepted too; clients send it when they know no name.
bool IsValidHost(std::string_view host);

}  // namespace http
