#include "durable_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace store {

using base::Status;

namespace {

// Writes all of `data`. Returns 0 or an errno value.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Whether a failed chown only says that this process may not give that
// owner (EINVAL: an id that its user namespace does not map).
bool NotAllowed(int err) { return err == EPERM || err == EINVAL; }

// Gives the open file `fd` the permission bits of the file at `path`, and
// its owner and group where this process may; `*owner_kept` says whether it
// could.
Status CopyOwnerAndMode(const std::string& path, int fd, const std::string& tmp, bool* owner_kept) {
  const std::string step = "failed keep the owner and mode of " + path + ": ";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Status::Wrap(step, OsError("stat", path, errno));
  mode_t mode = st.st_mode & 07777;
  *owner_kept = true;
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    if (!NotAllowed(errno)) return Status::Wrap(step, OsError("chown", tmp, errno));
    // Another user's file: keep at least its group where this process is in
    // it. Set-id bits are another user's to give, not this process's.
    *owner_kept = false;
    if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && !NotAllowed(errno)) {
      return Status::Wrap(step, OsError("chown", tmp, errno));
    }
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  // After the owner: changing the owner clears the set-id bits.
  if (fchmod(fd, mode) != 0) return Status::Wrap(step, OsError("chmod", tmp, errno));
  return Status::OK();
}

}  // namespace

namespace {

// The folder that holds `path`.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

FileReplacement::FileReplacement(std::string path, ReplaceMode mode)
    : path_(std::move(path)), tmp_(path_ + ".tmp"), dir_(FolderOf(path_)), mode_(mode) {}

FileReplacement::~FileReplacement() {
  if (written_) unlink(tmp_.c_str());
}

Status FileReplacement::Write(std::string_view bytes) {
  written_ = false;
  owner_kept_ = true;
  // A stale temporary file goes, and the name is made anew: O_EXCL fails on
  // any name still there, a symbolic link included, so a hard or symbolic
  // link put in its place between the two calls is never written through.
  // Removing a link only drops that name; the file it leads to stays as it
  // was. A file kept private until its mode is copied is created 0600.
  // A name that cannot be removed (a directory, a folder that may not be
  // changed) makes the open fail with EEXIST, which is the error reported.
  unlink(tmp_.c_str());
  const mode_t create_mode = mode_ == ReplaceMode::kNewFile ? 0666 : 0600;
  int fd = open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0) return Status::Wrap("failed create the " + path_ + ":", OsError("open", tmp_, errno));
  // Drops the temporary file after a failed step.
  auto fail = [&](const Status& cause) {
    close(fd);
    if (unlink(tmp_.c_str()) != 0) {
      return Status::Wrap("failed remove the " + tmp_ + ": ", OsError("remove", tmp_, errno));
    }
    return cause;
  };
  if (mode_ == ReplaceMode::kKeepOwnerAndMode) {
    Status s = CopyOwnerAndMode(path_, fd, tmp_, &owner_kept_);
    if (!s.ok()) return fail(s);
  }
  // The content is acknowledged only once it is on stable storage, so the
  // temporary file is flushed before it replaces the file.
  const std::string failed_encode = "failed encode the " + path_ + ": ";
  if (int err = WriteAll(fd, bytes); err != 0) return fail(Status::Wrap(failed_encode, OsError("write", tmp_, err)));
  if (fsync(fd) != 0) return fail(Status::Wrap(failed_encode, OsError("sync", tmp_, errno)));
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp_.c_str());
    return Status::Wrap("failed close the " + tmp_ + ": ", OsError("close", tmp_, err));
  }
  written_ = true;
  return Status::OK();
}

Status FileReplacement::Rename() {
  written_ = false;
  if (rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    unlink(tmp_.c_str());
    return Status::Wrap("failed rename the " + tmp_ + " to " + path_ + ": ", OsError("rename", tmp_, err));
  }
  return Status::OK();
}

void FileReplacement::SyncDirectory() {
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

Status FileReplacement::Commit() {
  Status s = Rename();
  if (s.ok()) SyncDirectory();
  return s;
}

Status ReplaceFileDurably(const std::string& path, std::string_view bytes, ReplaceMode mode, bool* owner_kept) {
  FileReplacement replacement(path, mode);
  Status s = replacement.Write(bytes);
  if (!s.ok()) return s;
  if (owner_kept != nullptr) *owner_kept = replacement.owner_kept();
  return replacement.Commit();
}

DataFileLock::DataFileLock(const std::string& path) {
  const std::string lock_path = path + ".lock";
  // flock needs no write access, so the file is opened for reading; O_CREAT
  // is allowed with it. O_NOFOLLOW: a symbolic link there must not create a
  // file elsewhere.
  fd_ = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) {
    status_ = Status::Wrap("failed lock the " + path + ": ", OsError("open", lock_path, errno));
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    status_ = Status::Wrap("failed lock the " + path + ": ", OsError("flock", lock_path, errno));
    close(fd_);
    fd_ = -1;
    return;
  }
}

DataFileLock::~DataFileLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) close(fd_);
}

}  // namespace store
