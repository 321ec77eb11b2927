#include "whole_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

int ReadWholeFile(int fd, std::string& out) {
  struct stat st;
  size_t expected = 0;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) expected = static_cast<size_t>(st.st_size);
  // One byte more than the size: a regular file's read returns less than
  // asked only at its end, so an unchanged file takes a single read.
  out.resize(expected + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2 + 4096);
    const size_t asked = out.size() - used;
    ssize_t n = read(fd, out.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(used);
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (regular && static_cast<size_t>(n) < asked) break;
  }
  out.resize(used);
  return 0;
}

}  // namespace base
