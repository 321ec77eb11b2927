#include "router.hpp"

#include <algorithm>

namespace http {
namespace {

// Characters a URL path may hold unescaped: unreserved, sub-delims, ':',
// '@' and the separator '/'.
bool IsPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsPathCharacter(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void RedirectToCleanPath(ResponseWriter& w, const Request& r, std::string_view clean_path) {
  std::string location = EscapePath(clean_path);
  if (!r.raw_query().empty()) {
    location += '?';
    location += r.raw_query();
  }
  w.SetHeader("Location", location);
  bool with_body = r.method() == "GET" || r.method() == "HEAD";
  if (with_body) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (with_body) w.Write("<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n");
}

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // Segments are appended to `out`, which always starts with '/'; ".."
  // removes the last one again, but never the root.
  std::string out = "/";
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (out.size() > 1) out.erase(out.rfind('/', out.size() - 2) + 1);
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  // `out` now ends with '/'; keep it only where the path had one.
  bool trailing_slash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailing_slash) out.pop_back();
  return out;
}

void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Serve(ResponseWriter& w, const Request& r) const {
  std::string_view path = r.path();
  if (std::string clean = CleanPath(path); clean != path) {
    return RedirectToCleanPath(w, r, clean);
  }
  auto route = std::find_if(routes_.begin(), routes_.end(),
                            [path](const auto& entry) { return entry.first == path; });
  if (route == routes_.end()) return NotFound(w);
  route->second(w, r);
}

}  // namespace http
