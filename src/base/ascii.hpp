#pragma once
// Lower-casing of ASCII letters only, as names in HTTP, HTML and origins
// compare: every other byte, UTF-8 included, stays as it is.

#include <string>
#include <string_view>

namespace base {

// `c` lower-cased when it is an ASCII capital letter, else `c`.
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `text` with each ASCII capital letter lower-cased.
inline std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

}  // namespace base
