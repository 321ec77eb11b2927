#include "url.hpp"

#include <arpa/inet.h>

#include <string>

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// unreserved / sub-delims, the characters a registered name may hold as
// they are.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name, which also covers every IPv4 address.
bool IsRegisteredName(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || HexValue(name[i + 1]) < 0 || HexValue(name[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!IsNameCharacter(name[i])) {
      return false;
    }
  }
  return true;
}

// What stands between the brackets: an IPv6 address, or "v" HEXDIG+ "."
// followed by name characters and colons (IPvFuture).
bool IsIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (HexValue(c) < 0) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!IsNameCharacter(c) && c != ':') return false;
    }
    return true;
  }
  in6_addr ignored;
  return inet_pton(AF_INET6, std::string(inside).c_str(), &ignored) == 1;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (!IsRegisteredName(host.substr(0, colon))) return false;
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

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
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::optional<std::string> decoded_name = UnescapeQueryComponent(raw_name);
    std::optional<std::string> decoded_value = UnescapeQueryComponent(raw_value);
    if (!decoded_name || !decoded_value) continue;
    if (*decoded_name == name) return std::move(*decoded_value);
  }
  return std::string();
}

}  // namespace http
