#include "whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "os_error.hpp"

namespace base {

namespace {

// Closes the descriptor on every path, an allocation failure included.
struct ClosedOnExit {
  int fd;
  ~ClosedOnExit() { close(fd); }
};

}  // namespace

Status ReadWholeRegularFile(const std::string& path, size_t max_bytes, std::string& out, bool* opened) {
  // O_NONBLOCK: a named pipe opens at once rather than waiting for a writer
  // (and is then refused below); it changes nothing for a regular file.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (opened != nullptr) *opened = fd >= 0;
  if (fd < 0) return OsError("open", path, errno);
  ClosedOnExit closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return OsError("read", path, errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return OsError("read", path, EISDIR);
    return Status::IOError("read " + path + ": not a regular file");
  }
  const std::string too_large = "read " + path + ": larger than " + std::to_string(max_bytes) + " bytes";
  const size_t expected = static_cast<size_t>(st.st_size);
  if (st.st_size < 0 || expected > max_bytes) return Status::IOError(too_large);
  // One byte more than the size: a regular file's read returns less than
  // asked only at its end, so an unchanged file takes a single read. A file
  // that grew is read on up to one byte past the limit, which tells.
  const size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  out.resize(expected + 1);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) {
        out.clear();
        return Status::IOError(too_large);
      }
      out.resize(std::min(out.size() * 2 + 4096, cap));
    }
    const size_t asked = out.size() - used;
    ssize_t n = read(fd, out.data() + used, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(used);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < asked) break;
  }
  out.resize(used);
  if (used > max_bytes) {
    out.clear();
    return Status::IOError(too_large);
  }
  return Status::OK();
}

}  // namespace base
