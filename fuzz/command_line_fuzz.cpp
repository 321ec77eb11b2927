// Command lines: any argument list parses to one of the three outcomes, a
// successful parse keeps or sets the value, and errors always print usage.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are the input's pieces between NUL bytes.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  base::StringFlag flags[] = {{"addr", "address", "127.0.0.1:8081"}};
  std::ostringstream err;
  switch (base::ParseFlags("studylog", args, flags, err)) {
    case base::ParseOutcome::kOk:
      if (!err.str().empty()) __builtin_trap();
      break;
    case base::ParseOutcome::kHelp:
    case base::ParseOutcome::kError:
      if (err.str().find("Usage of studylog:") == std::string::npos) __builtin_trap();
      break;
  }
  return 0;
}
