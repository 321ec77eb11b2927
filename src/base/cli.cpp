#include "cli.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace base {
namespace {

// `value` in double quotes, with quotes, backslashes and control characters
// escaped.
std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[5];
          snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// The listing, flags sorted by name; `flags` holds the defaults still.
void PrintUsage(std::string_view program, std::span<const StringFlag> flags, std::ostream& err) {
  std::vector<const StringFlag*> sorted;
  for (const StringFlag& flag : flags) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const StringFlag* a, const StringFlag* b) { return a->name < b->name; });
  err << "Usage of " << program << ":\n";
  for (const StringFlag* flag : sorted) {
    err << "  -" << flag->name << " string\n    \t";
    // A usage text of several lines keeps its indentation.
    for (char c : flag->usage) {
      if (c == '\n') {
        err << "\n    \t";
      } else {
        err << c;
      }
    }
    if (!flag->value.empty()) err << " (default " << Quote(flag->value) << ")";
    err << "\n";
  }
}

StringFlag* FindFlag(std::span<StringFlag> flags, std::string_view name) {
  auto found = std::find_if(flags.begin(), flags.end(),
                            [name](const StringFlag& flag) { return flag.name == name; });
  return found == flags.end() ? nullptr : &*found;
}

}  // namespace

ParseOutcome ParseFlags(std::string_view program, std::span<const std::string_view> args,
                   std::span<StringFlag> flags, std::ostream& err) {
  // The listing shows the defaults, whatever was parsed before an error.
  std::vector<StringFlag> defaults(flags.begin(), flags.end());
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(program, defaults, err);
    return ParseOutcome::kError;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    size_t equals = name.find('=');
    bool has_value = equals != std::string_view::npos;
    if (has_value) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    StringFlag* flag = FindFlag(flags, name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        PrintUsage(program, defaults, err);
        return ParseOutcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    flag->value.assign(value);
  }
  return ParseOutcome::kOk;
}

}  // namespace base
