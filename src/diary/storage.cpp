#include "storage.hpp"

#include <condition_variable>
#include <new>
#include <shared_mutex>

#include "durable_file.hpp"
#include "pooled_buffer.hpp"
#include "whole_file.hpp"

namespace diary {

using base::PooledBuffer;
using base::ReadWholeRegularFile;
using base::Status;
using store::DataFileLock;
using store::FileReplacement;
using store::ReplaceMode;
using store::SharedReply;

namespace {

// Reads the whole data file into `content`, a regular file of at most
// `max_bytes`. Errors as LogStore::ReadBytes's.
Status ReadDataFile(const std::string& path, size_t max_bytes, std::string* content) {
  bool opened = false;
  Status s = ReadWholeRegularFile(path, max_bytes, *content, &opened);
  if (s.ok()) return s;
  return Status::Wrap(opened ? "failed decode the " + path + ":" : "failed to open " + path + ":", s);
}

}  // namespace

struct LogStore::PendingAppend {
  explicit PendingAppend(const StudyLog& l) : log(l) {}
  const StudyLog& log;
  Status status;
  bool done = false;
  std::condition_variable woken;
};

LogStore::LogStore(std::string path, std::function<void(std::string_view)> note, size_t max_file_bytes)
    : path_(std::move(path)),
      note_(std::move(note)),
      max_file_bytes_(max_file_bytes),
      out_of_memory_(Status::IOError("failed encode the " + path_ + ": out of memory")),
      too_large_(Status::IOError("failed encode the " + path_ + ": the entry would take the file past " +
                                 std::to_string(max_file_bytes) + " bytes")),
      snapshot_(path_, [max_file_bytes](const std::string& path, std::string* content) {
        return ReadDataFile(path, max_file_bytes, content);
      }) {}

Status LogStore::ReadBytes(DataBytes* out) {
  uint64_t version = 0;
  std::shared_lock lock(lock_);
  out->generation = replies_.generation();
  return snapshot_.Read(&out->bytes, &version);
}

SharedReply LogStore::FindReply(const DataBytes& data, const ReplyKey& key) const {
  return replies_.Find(data.bytes, key.route, key.variant);
}

void LogStore::KeepReply(const DataBytes& data, const ReplyKey& key, SharedReply reply) {
  replies_.Keep(data.bytes, data.generation, key.route, key.variant, std::move(reply));
}

// Only the rename keeps readers out. Reading the file, encoding it and
// writing and flushing the temporary file happen beside them: the old file
// stays whole until the rename. The DataFileLock keeps other programs from
// replacing the file between the read and the rename, which would lose
// their change.
Status LogStore::AppendBatch(const std::vector<const StudyLog*>& batch, std::vector<bool>* fits) {
  fits->assign(batch.size(), true);
  DataFileLock file_lock(path_);
  if (!file_lock.status().ok()) return file_lock.status();
  // The rewrite keeps the file's mode: a diary kept private stays so.
  FileReplacement replacement(path_, ReplaceMode::kKeepOwnerAndMode);
  {
    // Read into a pooled buffer rather than through the snapshot: a rewrite
    // follows each append, so the snapshot would allocate and fault in a
    // fresh copy of the file every time.
    PooledBuffer content;
    Status s = ReadDataFile(path_, max_file_bytes_, &content.text());
    if (!s.ok()) return s;
    PooledBuffer rewritten;
    rewritten.text().clear();
    s = EncodeWithAdded(content.text(), batch, rewritten.text());
    if (!s.ok()) return Status::Wrap("failed decode the " + path_ + ":", s);
    if (rewritten.text().size() > max_file_bytes_) {
      // Each entry in turn, as if they came one after another: one that
      // does not fit is left out, and a later smaller one may still fit.
      std::vector<size_t> added(batch.size());
      size_t size = rewritten.text().size();
      for (size_t i = 0; i < batch.size(); ++i) size -= (added[i] = AddedSize(*batch[i]));
      std::vector<const StudyLog*> kept;
      for (size_t i = 0; i < batch.size(); ++i) {
        (*fits)[i] = size + added[i] <= max_file_bytes_;
        if (!(*fits)[i]) continue;
        size += added[i];
        kept.push_back(batch[i]);
      }
      if (kept.empty()) return Status::OK();
      rewritten.text().clear();
      s = EncodeWithAdded(content.text(), kept, rewritten.text());
      if (!s.ok()) return Status::Wrap("failed decode the " + path_ + ":", s);
      if (rewritten.text().size() > max_file_bytes_) {
        fits->assign(batch.size(), false);
        return Status::OK();
      }
    }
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
    // The entries are in place: a note that finds no memory is dropped
    // rather than failing them.
    try {
      note_("storage: " + path_ + " belonged to a user or group that this process may not give it, so it is "
            "now this process's own, with its mode kept");
    } catch (const std::bad_alloc&) {
    }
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

  // At the front: take every queued append, in the order they arrived. An
  // allocation failure must not leave the queue to wait forever: it fails
  // the appends taken, or this one alone when none could be taken.
  size_t taken = 1;
  Status status;
  std::vector<bool> fits;
  try {
    std::vector<const StudyLog*> batch;
    for (PendingAppend* p : queue_) batch.push_back(&p->log);
    taken = batch.size();
    queue_lock.unlock();
    status = AppendBatch(batch, &fits);
  } catch (const std::bad_alloc&) {
    status = out_of_memory_;
    fits.clear();
  }
  if (!queue_lock.owns_lock()) queue_lock.lock();

  Status mine;
  for (size_t i = 0; i < taken; ++i) {
    PendingAppend* p = queue_.front();
    queue_.pop_front();
    const Status& result = status.ok() && !fits[i] ? too_large_ : status;
    if (p == &self) {
      mine = result;
      continue;
    }
    p->status = result;
    p->done = true;
    p->woken.notify_one();
  }
  if (!queue_.empty()) queue_.front()->woken.notify_one();
  return mine;
}

}  // namespace diary
