#pragma once
// Exact-path routing with clean-path redirects and a plain-text 404.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_exchange.hpp"

namespace http {

// Returns the clean form of `path`: rooted, runs of slashes made one, "." and
// ".." segments resolved, a trailing slash kept (except for the root).
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Routes requests for exactly `path` (any method) to `handler`.
  void Handle(std::string path, Handler handler);

  // A path not in clean form is redirected (301, Location = clean path plus
  // the query, if any) before any route is chosen; an unknown path gets 404
  // "404 page not found\n" as text/plain with X-Content-Type-Options: nosniff.
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace http
