#pragma once
// Command-line flags: "-name value", "-name=value" and the same with two
// dashes. Parsing stops at the first non-flag argument (a word without a
// leading dash, or a lone "-") or after a lone "--".

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace base {

struct StringFlag {
  std::string_view name;
  std::string_view usage;
  // Holds the default before parsing and the parsed value after.
  std::string value;
};

enum class ParseOutcome {
  kOk,
  kHelp,   // -h or -help: the usage listing was printed; exit with status 0
  kError,  // an unknown flag or a missing value: the error and the usage
           // listing were printed; exit with status 2
};

// Parses `args` (the arguments after the program name) into `flags`,
// writing the usage listing and errors for `program` to `err`.
ParseOutcome ParseFlags(std::string_view program, std::span<const std::string_view> args,
                   std::span<StringFlag> flags, std::ostream& err);

}  // namespace base
