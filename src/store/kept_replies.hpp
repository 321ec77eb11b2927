#pragma once
// GET replies kept with the bytes of the file they were made from.
//
// A GET reply is a function of input bytes and the request: a listing of the
// data file's bytes and a query, a page of those and a template's. Every
// request takes the file's bytes as it would anyway; when a reply for the
// same route and variant was already made from bytes equal to those, it is
// sent again instead of decoding and encoding the same bytes once more.
// Equal bytes give an equal reply, so reuse is exact whatever changed the
// file and however (an edit in place within the same second, a rename over
// it, a clock set back): no size, time stamp or inode is trusted. When the
// bytes are the very ones kept (a FileSnapshot hands out the same storage
// while the file is unchanged), comparing is comparing two pointers.
// Failures are never kept, so a file that cannot be read or decoded fails
// exactly as it would without the replies kept.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "writer_preferring_lock.hpp"

namespace store {

// A finished reply body, shared read-only by the requests that send it.
using SharedReply = std::shared_ptr<const std::string>;

// The bytes of a file as one request took them.
using SharedBytes = std::shared_ptr<const std::string>;

// Replies made from one file's bytes, at most eight, and no more than twice
// the file's size and 256 KiB besides. Safe to use from many threads.
class KeptReplies {
 public:
  KeptReplies();
  ~KeptReplies();
  KeptReplies(const KeptReplies&) = delete;
  KeptReplies& operator=(const KeptReplies&) = delete;

  // Counts the calls to Forget. The owner reads it together with the
  // file's bytes, so that Keep can tell bytes read before a Forget.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The reply kept for `route` and `variant` (what else the reply depends
  // on: a query, a template's version) that was made from bytes equal to
  // `bytes`, or null. Never waits for another reader, nor makes a writer
  // wait for a comparison of bytes: those are compared after the shared
  // lock, unless they are the very bytes kept.
  SharedReply Find(const SharedBytes& bytes, std::string_view route, std::string_view variant) const;

  // Keeps `reply`, made from `bytes` read when generation() was
  // `generation`, for later requests that read the same bytes. Does nothing
  // when Forget was called since, when the reply is too large to keep, or
  // while another request is keeping one. Never waits.
  void Keep(const SharedBytes& bytes, uint64_t generation, std::string_view route, std::string_view variant,
            SharedReply reply);

  // Drops every reply kept, so that their memory is given back, and keeps
  // none made from bytes read before. The owner calls it when it replaces
  // the file.
  void Forget();

 private:
  struct Reply;
  struct Set;

  std::shared_ptr<const Set> Load() const;
  // Puts `next` in place if the set is still `expected`.
  bool Replace(const std::shared_ptr<const Set>& expected, std::shared_ptr<const Set> next);

  // The set kept now, never changed once published: a new reply publishes
  // a new set, so a reader goes on using the one it took while others
  // replace it. A writer holds the lock just for a pointer swap.
  mutable WriterPreferringLock lock_;
  std::shared_ptr<const Set> current_;  // guarded by lock_
  std::atomic<uint64_t> generation_{0};
  // Set while a request makes a new set of replies to keep.
  std::atomic<bool> keeping_{false};
};

}  // namespace store
