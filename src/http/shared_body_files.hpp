#pragma once
// Reply bodies that are sent again and again from the same shared storage
// (ResponseWriter::WriteShared) are copied once into a sealed memory file,
// so that later replies leave with sendfile: the socket then takes
// references to the file's pages instead of a copy of the bytes.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http {

// A sealed memory file holding a body's bytes; nothing can change them.
class BodyFile {
 public:
  // Null when the file cannot be made.
  static std::shared_ptr<const BodyFile> Make(const std::string& bytes);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd() const { return fd_; }
  size_t size() const { return size_; }

 private:
  BodyFile(int fd, size_t size) : fd_(fd), size_(size) {}
  int fd_;
  size_t size_;
};

// The memory files of the shared bodies seen lately, keyed by the body's
// storage (not by its bytes: a body is shared read-only, so its storage
// holds the same bytes for as long as it lives).
class SharedBodyFiles {
 public:
  // How many bodies are remembered; a body seen again after this many
  // others is copied anew.
  static constexpr size_t kRemembered = 8;

  // The memory file of `body`, made on the second sighting: a body sent
  // only once is never copied. Null the first time, and when the file
  // cannot be made. Safe from any thread.
  std::shared_ptr<const BodyFile> Find(const std::shared_ptr<const std::string>& body);

 private:
  struct Entry {
    std::weak_ptr<const std::string> body;
    std::shared_ptr<const BodyFile> file;  // null until seen twice
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  size_t next_replaced_ = 0;    // guarded by mu_
};

}  // namespace http
