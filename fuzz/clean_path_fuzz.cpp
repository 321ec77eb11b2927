// Path cleaning: the result is rooted and clean, and cleaning it again
// changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "router.hpp"

namespace {

bool IsClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = http::CleanPath(path);
  if (!IsClean(clean)) __builtin_trap();
  if (http::CleanPath(clean) != clean) __builtin_trap();
  // A clean path is left exactly as it is.
  if (IsClean(path) && clean != path) __builtin_trap();
  return 0;
}
