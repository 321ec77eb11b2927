#pragma once
// Reading the whole of an open file.

#include <string>

namespace base {

// Reads the whole of the open file `fd` into `out`, replacing what it held,
// with as few reads as the file's size allows. Returns 0 or an errno value;
// on failure `out` holds what was read.
int ReadWholeFile(int fd, std::string& out);

}  // namespace base
