#pragma once
// The data file that holds every study log record: reading it for replies,
// which are kept while its bytes stay the same, and appending to it.
//
// What a GET reply is made from is kept along one chain, each link proved
// current by the one before it and never by a time stamp, size or inode:
//
//  1. FileWatch (file_watch.hpp) keeps inotify watches on the file and on
//     every directory and link on its path, and a count of the changes
//     seen. An unchanged count proves that nothing changed the file or
//     where its path leads; any event there moves it.
//  2. FileSnapshot keeps the file's bytes and their version, for the data
//     file here and for the dashboard's template. It is current while the
//     watch's count is the one taken before the bytes were read; a moved
//     count reads the file again, and bytes equal to the old ones keep
//     their storage and version.
//  3. KeptReplies (kept_replies.hpp) keeps a few replies (listings by
//     subject, the summary, the page by the template's version) with the
//     bytes they were made from. Equal bytes prove a reply current; when
//     they are the very bytes kept, comparing them is comparing pointers.
//     Every append's rename drops them all (Forget), and a reply made from
//     bytes read before that is not kept; the size limit pushes out the
//     oldest.
//  4. The dashboard's policy (DashboardTemplate in the handlers) keeps the
//     Content-Security-Policy of the template's scripts with the version it
//     was worked out for; another version works it out again.
//  5. SharedBodyFiles (shared_body_files.hpp) keeps a sealed memory file of
//     a shared reply body that was sent twice, keyed by the body's storage,
//     which nobody changes while it lives; the body's end, or eight others
//     seen since, drops it.
//
// A failure is never kept: a file that cannot be read or decoded fails on
// every request, as it would with nothing kept.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "file_watch.hpp"
#include "kept_replies.hpp"
#include "status.hpp"
#include "study_log.hpp"
#include "writer_preferring_lock.hpp"

namespace diary {

using base::Status;
using store::FileSnapshot;
using store::KeptReplies;
using store::SharedBytes;
using store::SharedReply;
using store::WriterPreferringLock;

// The data file's bytes as one request took them, and the moment they were
// taken, which tells whether a reply made from them may still be kept.
struct DataBytes {
  SharedBytes bytes;
  uint64_t generation = 0;
};

// What a kept reply answers: its route, and what else it depends on (a
// query, the version of a template's bytes).
struct ReplyKey {
  std::string_view route;
  std::string_view variant;
};

// One data file, and everything that orders access to it in this process.
// Safe to use from many threads. Other programs that replace the file take
// its DataFileLock (see durable_file.hpp), as appends do.
class LogStore {
 public:
  // The file need not exist yet: each read and append reports it missing.
  // `note` takes what the operator should hear of once, such as a rewrite
  // that could not keep the file's owner; empty drops it.
  // `max_file_bytes` bounds the file both ways: a larger one is not read, and
  // no append makes it larger.
  explicit LogStore(std::string path, std::function<void(std::string_view)> note = {},
                    size_t max_file_bytes = kMaxDataFileBytes);
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  const std::string& path() const { return path_; }

  // The file's bytes as they are now, for the replies of one request.
  // Errors of reading (NotFound for a missing file, IOError otherwise):
  // "failed to open <path>:", "failed decode the <path>:", the latter also
  // for a file that is not a regular one or is larger than the limit. Never
  // waits for an append to write or flush, only for its rename.
  Status ReadBytes(DataBytes* out);

  // The reply kept for `key` that was made from bytes equal to `data`'s, or
  // null. Never waits.
  SharedReply FindReply(const DataBytes& data, const ReplyKey& key) const;

  // Keeps `reply`, made from `data` alone together with what `key` names,
  // for later requests that read the same bytes. Does nothing when the file
  // was replaced since `data` was read. Never waits.
  void KeepReply(const DataBytes& data, const ReplyKey& key, SharedReply reply);

  // Appends `log` to the file. Appends that arrive while another is being
  // written are written together with one rewrite and one flush. Returns
  // once the entry is on stable storage: a read that starts after that
  // shows it. The rewrite keeps the file's permission bits, and its owner
  // and group where this process may give them; where it may not, the file
  // becomes this process's, which `note` hears of once. An entry that would
  // take the file past its limit is refused, with nothing written for it;
  // the others written with it are not held back. On failure the file is
  // unchanged. An allocation failure is returned as an error, like the
  // others. Errors: those of reading,
  // "failed decode the <path>:" for a file that is not a list (Corruption),
  // "failed encode the <path>: " for an entry past the limit or memory that
  // ran out (IOError), those of FileReplacement and of DataFileLock.
  Status Append(const StudyLog& log);

 private:
  struct PendingAppend;

  // Writes the records of `batch` after the file's records in one rewrite,
  // each in turn only if it keeps the file within the limit; `fits` says
  // which were written. Nothing is written when none fits.
  Status AppendBatch(const std::vector<const StudyLog*>& batch, std::vector<bool>* fits);

  const std::string path_;
  const std::function<void(std::string_view)> note_;
  const size_t max_file_bytes_;
  // Made beforehand: there may be no memory left to make them when needed.
  const Status out_of_memory_;
  const Status too_large_;
  std::atomic<bool> owner_noted_{false};
  // Held shared while the bytes are taken, exclusively for the rename that
  // replaces them and for forgetting the replies made from the old ones.
  WriterPreferringLock lock_;
  FileSnapshot snapshot_;
  KeptReplies replies_;
  // Appends wait here in arrival order; the one at the front writes for
  // every one queued.
  std::mutex queue_mu_;
  std::deque<PendingAppend*> queue_;  // guarded by queue_mu_
};

// The reply for `key` made from `data`: the one kept, or else the one that
// `encode(bytes, reply)` appends to an empty `reply`, which is then kept.
// The failure of `encode` is returned as it is, and nothing is kept.
template <typename Encode>
Status FindOrEncode(LogStore& store, const DataBytes& data, const ReplyKey& key, Encode encode,
                    SharedReply* out) {
  *out = store.FindReply(data, key);
  if (*out) return Status::OK();
  auto reply = std::make_shared<std::string>();
  Status s = encode(std::string_view(*data.bytes), *reply);
  if (!s.ok()) return s;
  store.KeepReply(data, key, reply);
  *out = std::move(reply);
  return Status::OK();
}

}  // namespace diary
