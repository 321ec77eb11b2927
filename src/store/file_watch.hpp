#pragma once
// Knowing that a file is unchanged without reading it again.
//
// A FileWatch holds inotify watches on a file and on every directory its
// path goes through. The kernel queues an event inside the system call that
// changes a watched inode or directory entry (write, truncate, rename,
// unlink, chmod, ...), before that call returns; so a change that completed
// before the watch's queue is read is in that queue. What inotify does not
// report is not seen: writes through a shared memory mapping, changes made
// by another machine to a network file system, and mounts over the path.
// Symbolic links on the path are followed and watched as entries. A path
// through "..", a file that is missing, or watches that cannot be set leave
// a watch that cannot tell, and its users read the file every time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "status.hpp"

namespace store {

using base::Status;

class FileWatch {
 public:
  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Reads what the kernel queued and returns a count of the changes seen so
  // far on the path. Two calls that return the same count, other than 0,
  // have no change to the file or to where its path leads completed between
  // the first call's start and the second call's start. 0 means the watch
  // cannot tell. Not safe to call from two threads at once.
  uint64_t Changes();

  // What the last Changes call returned, without reading the queue. Only
  // as safe as Changes.
  uint64_t LastChanges() const { return armed_ ? changes_ : 0; }

  // True when no event waits in the queue: a change that completed before
  // this call either is not there or was read by a Changes call that began
  // before this call returned. It looks at the queue without taking from
  // it, so it is safe from any thread, beside Changes too.
  bool NothingQueued() const;

 private:
  struct Watch {
    int wd;
    std::string name;  // a directory's entry on the path; empty for the file
  };

  // Sets a watch on the file and on each directory on its path, dropping
  // those on inodes no longer there; false when one cannot be set.
  bool Rearm();
  // Adds to `next` the watches of the path as it resolves now; false when
  // the walk stops short of the file.
  bool WatchPath(std::vector<Watch>* next);
  // Reads every queued event; true when one of them concerns the path.
  bool DrainRelevant();

  std::string path_;
  std::atomic<int> fd_{-1};  // set by Changes, read by NothingQueued
  std::vector<Watch> watches_;
  bool armed_ = false;  // every watch is set
  uint64_t changes_ = 1;
};

// The bytes of a file, read again only when its FileWatch saw a change (or
// cannot tell). Safe to use from many threads.
class FileSnapshot {
 public:
  // `read` reads the whole file at `path` (with its own rules: a regular
  // file only, ...); its failures are passed on as they are.
  using Reader = std::function<Status(const std::string& path, std::string* content)>;
  FileSnapshot(std::string path, Reader read);

  // The file's bytes as `read` would give them now, and the version of
  // those bytes: the same bytes keep the same storage and version while the
  // snapshot lives, and different bytes get a new version. On failure
  // `bytes` is null.
  Status Read(std::shared_ptr<const std::string>* bytes, uint64_t* version);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const Reader read_;
  std::mutex mu_;
  FileWatch watch_;                            // guarded by mu_; NothingQueued needs none
  uint64_t read_at_ = 0;                       // watch count before bytes_ were read; 0: none
  std::shared_ptr<const std::string> bytes_;   // guarded by mu_
  uint64_t version_ = 0;                       // guarded by mu_
};

}  // namespace store
