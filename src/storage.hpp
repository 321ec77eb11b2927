#pragma once
// The data file that holds every study log record: reading it for replies,
// which are kept while its bytes stay the same, and appending to it.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "file_watch.hpp"
#include "kept_replies.hpp"
#include "status.hpp"
#include "study_log.hpp"
#include "writer_preferring_lock.hpp"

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

  // The reply for `route` and `variant` made from the file's current bytes:
  // the one kept when it was made from bytes equal to those, or else
  // `make(bytes, reply)`'s, which is then kept. `variant` is what else the
  // reply depends on (a query, the version of a template's bytes), or a
  // function giving it that is called once the bytes are read. `make`
  // appends to the empty `reply`; its failure is returned as it is, and
  // nothing is kept. Errors of reading: "failed to open <path>:",
  // "failed decode the <path>:", the latter also for a file that is not a
  // regular one or is larger than the limit. Never waits for an append to write or
  // flush, only for its rename.
  template <typename Variant, typename Make>
  Status Reply(std::string_view route, const Variant& variant, Make make, SharedReply* out);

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
  // "failed decode the <path>:" for a file that is not a list,
  // "failed encode the <path>: " for an entry past the limit or memory that
  // ran out, those of FileReplacement and of DataFileLock.
  Status Append(const StudyLog& log);

 private:
  struct PendingAppend;

  // The file's bytes, read again only when it may have changed, and the
  // kept replies' generation they were read at.
  Status Read(SharedBytes* bytes, uint64_t* generation);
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

template <typename Variant, typename Make>
Status LogStore::Reply(std::string_view route, const Variant& variant_or_function, Make make, SharedReply* out) {
  SharedBytes bytes;
  uint64_t generation = 0;
  Status s = Read(&bytes, &generation);
  if (!s.ok()) return s;
  std::string_view variant;
  std::string given;
  if constexpr (std::is_invocable_v<const Variant&>) {
    given = variant_or_function();
    variant = given;
  } else {
    variant = variant_or_function;
  }
  *out = replies_.Find(bytes, route, variant);
  if (*out) return Status::OK();
  auto reply = std::make_shared<std::string>();
  s = make(std::string_view(*bytes), *reply);
  if (!s.ok()) return s;
  replies_.Keep(bytes, generation, route, variant, reply);
  *out = std::move(reply);
  return Status::OK();
}
