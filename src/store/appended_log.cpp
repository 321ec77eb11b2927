#include "appended_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "durable_file.hpp"

namespace store {

Status AppendRecordDurably(const std::string& path, std::string_view record) {
  const std::string step = "failed append to " + path + ": ";
  // O_EXCL first, to learn whether the file is new and its folder must be
  // flushed too, so that the record survives a crash with its file.
  bool created = true;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return Status::Wrap(step, OsError("open", path, errno));
  while (!record.empty()) {
    const ssize_t n = write(fd, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Status::Wrap(step, OsError("write", path, err));
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return Status::Wrap(step, OsError("sync", path, err));
  }
  if (close(fd) != 0) return Status::Wrap(step, OsError("close", path, errno));
  if (created) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return Status::Wrap(step, OsError("open", dir, errno));
    const int synced = fsync(dir_fd);
    const int err = errno;
    close(dir_fd);
    if (synced != 0) return Status::Wrap(step, OsError("sync", dir, err));
  }
  return Status::OK();
}

}  // namespace store
