#pragma once
// Reading the whole of a regular file, bounded, without ever waiting for a
// writer.

#include <cstddef>
#include <string>

#include "status.hpp"

namespace base {

// Reads the whole regular file at `path` into `out`, replacing what it held,
// with as few reads as its size allows. Only a regular file is read: a named
// pipe, a device (/dev/zero never ends) or a directory is refused, and the
// open never waits for a pipe's writer. A file larger than `max_bytes` is
// refused before it is read, and one that grows past it while it is read
// once the read gets there, so that `out` never holds more than `max_bytes`
// bytes and one. Errors, each with the failed step as OsError gives it:
// "open <path>: ...", "read <path>: ...", "read <path>: not a regular file",
// "read <path>: larger than <max_bytes> bytes"; NotFound for a file that is
// missing, IOError for the others. `*opened`, when given, says whether the
// open succeeded.
Status ReadWholeRegularFile(const std::string& path, size_t max_bytes, std::string& out, bool* opened = nullptr);

}  // namespace base
