#include "host_check.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "http_request_parser.hpp"

namespace http {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a DNS name (or an operator's alias for this machine) is made of.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Asked on every request: the text is copied to the stack, not the heap.
bool IsAddress(int family, std::string_view text) {
  char terminated[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof terminated) return false;
  std::copy(text.begin(), text.end(), terminated);
  terminated[text.size()] = '\0';
  unsigned char ignored[sizeof(in6_addr)];
  return inet_pton(family, terminated, ignored) == 1;
}

}  // namespace

AllowedHosts ParseAllowedHosts(std::string_view list, std::vector<std::string>* refused) {
  AllowedHosts allowed;
  while (!list.empty()) {
    size_t comma = std::min(list.find(','), list.size());
    std::string_view member = TrimSpaceAndTab(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
    if (member.empty()) continue;
    if (!std::all_of(member.begin(), member.end(), IsNameCharacter)) {
      if (refused != nullptr) refused->emplace_back(member);
      continue;
    }
    allowed.names.emplace_back(member);
  }
  return allowed;
}

bool HostNamesThisService(std::string_view host, const AllowedHosts& allowed) {
  const bool bracketed = !host.empty() && host.front() == '[';
  std::string_view name = host;
  std::string_view port;
  if (bracketed) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.substr(std::min<size_t>(1, rest.size()));
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), IsDigit)) return false;
  if (bracketed) return IsAddress(AF_INET6, name);
  if (IsAddress(AF_INET, name) || EqualsIgnoreCase(name, "localhost")) return true;
  return std::any_of(allowed.names.begin(), allowed.names.end(),
                     [name](const std::string& listed) { return EqualsIgnoreCase(name, listed); });
}

}  // namespace http
