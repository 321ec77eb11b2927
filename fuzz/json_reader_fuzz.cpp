// Any input: the reader either accepts or fails cleanly, decoding into
// records agrees with the syntax check, and whatever decodes re-encodes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "study_log.hpp"

using diary::DecodeLogs;
using diary::EncodeLogsIndented;
using diary::LogList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = base::IsValidJsonDocument(input);

  base::JsonReader skipper(input);
  const bool skipped = skipper.SkipValue();
  // A whole valid document is in particular a valid first value.
  if (valid && !skipped) __builtin_trap();

  LogList logs;
  if (DecodeLogs(input, &logs).ok()) {
    // Decoding into records reads a first value that the syntax check accepts.
    if (!skipped) __builtin_trap();
    std::string out;
    EncodeLogsIndented(logs, out);
    LogList again;
    if (!DecodeLogs(out, &again).ok() || again != logs) __builtin_trap();
  }
  return 0;
}
