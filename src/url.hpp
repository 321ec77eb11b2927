#pragma once
// Query strings of request targets.

#include <optional>
#include <string>
#include <string_view>

namespace url {

// Decodes one query component: '+' becomes a space and "%XY" (two hex
// digits) the byte XY. Empty when the component holds any other '%'.
std::optional<std::string> UnescapeQueryComponent(std::string_view component);

// The value of the first piece of `raw_query` whose decoded name is exactly
// `name`, or "" when there is none. Pieces are cut at every '&'; a piece that
// holds a ';' or a bad escape is dropped; a piece without '=' has an empty
// value.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

}  // namespace url
