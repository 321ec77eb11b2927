#pragma once
// Which Host a request may name to be served. A page served to whoever
// reaches the port is also reached, through DNS rebinding, by any web page
// its user opens: that page points a name of its own at this machine and
// sends that name as the Host. An address (or "localhost") cannot be taken
// over that way, so it is always served; other names only when the operator
// lists them.

#include <string>
#include <string_view>
#include <vector>

namespace http {

// The names served besides IP literals and "localhost", matched without
// regard to letter case.
struct AllowedHosts {
  std::vector<std::string> names;
};

// Reads an operator's list of names: separated by commas, spaces and tabs
// around each ignored, empty members skipped, letter case ignored. A member
// that is no plain host name (a port, a path, a wildcard, a space inside)
// is left out and appended to `refused`, as written, when that is set.
AllowedHosts ParseAllowedHosts(std::string_view list, std::vector<std::string>* refused);

// True when `host`, "name[:port]" as a Host field or the authority of an
// absolute-form target gives it, names this service: an IPv4 address, an
// IPv6 address in brackets, "localhost" or one of `allowed`, in any letter
// case and with any port. Anything else is false, the empty text included.
bool HostNamesThisService(std::string_view host, const AllowedHosts& allowed);

}  // namespace http
