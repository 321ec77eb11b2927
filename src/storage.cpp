#include "storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <shared_mutex>

#include "durable_file.hpp"
#include "pooled_buffer.hpp"
#include "whole_file.hpp"

namespace {

// Reads the whole data file into `content`. Errors as LogStore::Reply's.
Status ReadDataFile(const std::string& path, std::string* content) {
  // O_NONBLOCK: a named pipe put in the file's place must fail the read, not
  // wait for a writer while holding the lock. It changes nothing for a
  // regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::Wrap("failed to open " + path + ":", OsError("open", path, errno));
  int err = ReadWholeFile(fd, *content);
  close(fd);
  if (err != 0) return Status::Wrap("failed decode the " + path + ":", OsError("read", path, err));
  return Status::OK();
}

}  // namespace

struct LogStore::PendingAppend {
  explicit PendingAppend(const StudyLog& l) : log(l) {}
  const StudyLog& log;
  Status status;
  bool done = false;
  std::condition_variable woken;
};

LogStore::LogStore(std::string path, std::function<void(std::string_view)> note)
    : path_(std::move(path)), note_(std::move(note)), snapshot_(path_, ReadDataFile) {}

Status LogStore::Read(SharedBytes* bytes, uint64_t* generation) {
  uint64_t version = 0;
  std::shared_lock lock(lock_);
  *generation = replies_.generation();
  return snapshot_.Read(bytes, &version);
}

// Only the rename keeps readers out. Reading the file, encoding it and
// writing and flushing the temporary file happen beside them: the old file
// stays whole until the rename. The DataFileLock keeps other programs from
// replacing the file between the read and the rename, which would lose
// their change.
Status LogStore::AppendBatch(const std::vector<const StudyLog*>& batch) {
  DataFileLock file_lock(path_);
  if (!file_lock.status().ok()) return file_lock.status();
  // The rewrite keeps the file's mode: a diary kept private stays so.
  FileReplacement replacement(path_, ReplaceMode::kKeepOwnerAndMode);
  {
    // Read into a pooled buffer rather than through the snapshot: a rewrite
    // follows each append, so the snapshot would allocate and fault in a
    // fresh copy of the file every time.
    PooledBuffer content;
    Status s = ReadDataFile(path_, &content.text());
    if (!s.ok()) return s;
    PooledBuffer rewritten;
    rewritten.text().clear();
    s = EncodeWithAdded(content.text(), batch, rewritten.text());
    if (!s.ok()) return Status::Wrap("failed decode the " + path_ + ":", s);
    s = replacement.Write(rewritten.text());
    if (!s.ok()) return s;
  }
  {
    std::lock_guard lock(lock_);
    Status s = replacement.Rename();
    if (!s.ok()) return s;
    // The replies kept were made from the bytes just replaced: give back
    // their memory now rather than when the next read misses, and keep none
    // that a reader is making from them.
    replies_.Forget();
  }
  if (!replacement.owner_kept() && note_ && !owner_noted_.exchange(true)) {
    note_("storage: " + path_ + " belonged to a user or group that this process may not give it, so it is "
          "now this process's own, with its mode kept");
  }
  // Readers may already see the new file; only the acknowledgement has to
  // wait until its rename is on disk.
  replacement.SyncDirectory();
  return Status::OK();
}

Status LogStore::Append(const StudyLog& log) {
  PendingAppend self(log);
  std::unique_lock queue_lock(queue_mu_);
  queue_.push_back(&self);
  while (!self.done && queue_.front() != &self) self.woken.wait(queue_lock);
  if (self.done) return self.status;

  // At the front: take every queued append, in the order they arrived.
  std::vector<const StudyLog*> batch;
  for (PendingAppend* p : queue_) batch.push_back(&p->log);
  queue_lock.unlock();
  const Status status = AppendBatch(batch);
  queue_lock.lock();

  for (size_t i = 0; i < batch.size(); ++i) {
    PendingAppend* p = queue_.front();
    queue_.pop_front();
    if (p == &self) continue;
    p->status = status;
    p->done = true;
    p->woken.notify_one();
  }
  if (!queue_.empty()) queue_.front()->woken.notify_one();
  return status;
}
