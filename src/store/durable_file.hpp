#pragma once
// Replacing a file's content so that a crash leaves the old content or the
// new, never a mix, and a lock beside the file that orders the programs
// replacing it.

#include <string>
#include <string_view>

#include "os_error.hpp"
#include "status.hpp"

namespace store {

using base::OsError;
using base::Status;

// Whom the replacing file belongs to.
enum class ReplaceMode {
  // Created 0666 before the umask, owned by this process.
  kNewFile,
  // The permission bits of the file being replaced, which must exist, always,
  // so that a private file stays private; its owner and group where this
  // process may give them (root may; another user only a group of its own).
  // Where it may not, the replacing file is this process's, with the kept
  // bits less the set-id ones (see FileReplacement::owner_kept).
  kKeepOwnerAndMode,
};

// One replacement of `path` through the temporary file "<path>.tmp", in
// steps, so that a caller can write beside readers and keep them out only
// for the rename. Writers of one path must not overlap (see DataFileLock):
// they share the temporary file. The temporary file is always made anew: a
// stale one is removed and the name created exclusively, so that nothing
// planted there (a hard or symbolic link to another file) is written through
// or has its owner or mode changed.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path, ReplaceMode mode = ReplaceMode::kNewFile);
  // Removes the temporary file when it was written but not renamed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Writes `bytes` to the temporary file and flushes it to stable storage.
  // On failure no temporary file is left and `path` is unchanged. Errors:
  // "failed create the <path>:", "failed encode the <path>: ",
  // "failed close the <tmp>: ", "failed remove the <tmp>: ",
  // "failed keep the owner and mode of <path>: ", each followed by the
  // failed call as OsError gives it.
  Status Write(std::string_view bytes);

  // After a Write that succeeded with kKeepOwnerAndMode: false when the
  // process could not give the file the owner and group of the one it
  // replaces, so that it belongs to this process instead. True otherwise.
  bool owner_kept() const { return owner_kept_; }

  // Renames the temporary file, written by a Write that succeeded, over
  // `path`. Readers see the old content or the new one. On failure the
  // temporary file is removed and `path` is unchanged. Error:
  // "failed rename the <tmp> to <path>: ".
  Status Rename();

  // Flushes `path`'s directory, so that a completed rename survives a
  // crash. A failure is not reported: the new content is already in place,
  // and a caller must not redo a change that was made.
  void SyncDirectory();

  // Rename, then SyncDirectory.
  Status Commit();

 private:
  const std::string path_;
  const std::string tmp_;
  // Made beforehand, so that flushing a rename that was made needs no memory.
  const std::string dir_;
  const ReplaceMode mode_;
  bool written_ = false;  // the temporary file holds bytes not yet renamed
  bool owner_kept_ = true;
};

// Replaces `path`'s content with `bytes` in one FileReplacement: write and
// flush the temporary file, rename it over `path`, flush the directory. On
// failure `path` is unchanged and no temporary file is left. Errors as
// FileReplacement's Write and Rename. `owner_kept`, when given, is set as
// FileReplacement::owner_kept says.
Status ReplaceFileDurably(const std::string& path, std::string_view bytes,
                          ReplaceMode mode = ReplaceMode::kNewFile, bool* owner_kept = nullptr);

// An exclusive flock(2) on "<path>.lock", held for the object's lifetime.
// Every program that reads a data file in order to replace it takes this
// lock from the read through the rename, so that none replaces the file
// with content made from bytes another has replaced meanwhile. Readers
// that do not replace the file need not take it.
class DataFileLock {
 public:
  // Blocks until the lock is held, or fails (see status()). The lock file
  // is created 0666 before the umask when missing; it is opened for
  // reading only, so that a lock file created by another user (root
  // running an editor, say) still serves.
  explicit DataFileLock(const std::string& path);
  ~DataFileLock();
  DataFileLock(const DataFileLock&) = delete;
  DataFileLock& operator=(const DataFileLock&) = delete;

  // OK when the lock is held. Errors: "failed lock the <path>: " followed
  // by the failed open or flock as OsError gives it.
  const Status& status() const { return status_; }

 private:
  int fd_ = -1;
  Status status_;
};

}  // namespace store
