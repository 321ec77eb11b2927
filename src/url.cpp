#include "url.hpp"

namespace url {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view in, bool plus_as_space, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus_as_space) {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;  // fewer than two digits follow
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::optional<std::string> UnescapeQueryComponent(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  if (!PercentDecode(component, true, &out)) return std::nullopt;
  return out;
}

std::string FirstQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    // Moves past the piece before the checks below, since each `continue` relies on the query
    // having shrunk.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::optional<std::string> decoded_name = UnescapeQueryComponent(raw_name);
    std::optional<std::string> decoded_value = UnescapeQueryComponent(raw_value);
    if (!decoded_name || !decoded_value) continue;
    // Names are compared after decoding, so "a%62=1" answers to "ab".
    if (*decoded_name == name) return std::move(*decoded_value);
  }
  return std::string();
}

}  // namespace url
