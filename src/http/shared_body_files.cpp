#include "shared_body_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace http {

std::shared_ptr<const BodyFile> BodyFile::Make(const std::string& bytes) {
  int fd = memfd_create("reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    written += static_cast<size_t>(n);
  }
  // Sealed, the bytes stay those of the body for as long as the file lives.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<const BodyFile>(new BodyFile(fd, bytes.size()));
}

BodyFile::~BodyFile() { close(fd_); }

std::shared_ptr<const BodyFile> SharedBodyFiles::Find(const std::shared_ptr<const std::string>& body) {
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    if (e.body.expired()) e.file.reset();  // the body is gone: so goes its copy
    // The same storage: a weak pointer keeps its control block, so a body
    // made later at the same address never matches an entry.
    if (!e.body.owner_before(body) && !body.owner_before(e.body)) {
      if (!e.file) e.file = BodyFile::Make(*body);
      return e.file;
    }
  }
  // An entry whose body is gone makes room first, then the oldest.
  Entry* slot = nullptr;
  for (Entry& e : entries_) {
    if (e.body.expired()) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr && entries_.size() < kRemembered) slot = &entries_.emplace_back();
  if (slot == nullptr) {
    slot = &entries_[next_replaced_];
    next_replaced_ = (next_replaced_ + 1) % kRemembered;
  }
  *slot = Entry{body, nullptr};
  return nullptr;
}

}  // namespace http
