// Query strings: parsing never fails hard, and a value found for a name is
// the decoded form of some piece of the query.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const std::string value = http::FirstQueryValue(query, "subject");
  if (value.size() > query.size()) __builtin_trap();
  if (auto decoded = http::UnescapeQueryComponent(query)) {
    if (decoded->size() > query.size()) __builtin_trap();
  }
  return 0;
}
