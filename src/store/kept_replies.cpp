#include "kept_replies.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace store {

namespace {

// At most this many replies are kept, newest first: a few queries of the
// listing beside the summary and the page.
constexpr size_t kMaxKeptReplies = 8;
// Beyond the file's bytes, the replies and their variants take at most
// twice the file's size and this much more, so that the memory kept follows
// the file's size and small files still keep their page.
constexpr size_t kKeptBytesOverFileSize = 256 * 1024;

// The bytes are compared whole, unless they are the very bytes kept: equal
// bytes are the only proof that a reply is the one making it again would
// give.
bool SameBytes(const SharedBytes& kept, const SharedBytes& read) { return kept == read || *kept == *read; }

}  // namespace

struct KeptReplies::Reply {
  std::string route;
  std::string variant;
  SharedReply reply;

  size_t size() const { return route.size() + variant.size() + reply->size(); }
};

struct KeptReplies::Set {
  // The bytes every reply here was made from; shared with the next set
  // while the bytes stay the same.
  SharedBytes bytes;
  std::vector<Reply> replies;  // newest first
};

KeptReplies::KeptReplies() = default;
KeptReplies::~KeptReplies() = default;

std::shared_ptr<const KeptReplies::Set> KeptReplies::Load() const {
  std::shared_lock lock(lock_);
  return current_;
}

bool KeptReplies::Replace(const std::shared_ptr<const Set>& expected, std::shared_ptr<const Set> next) {
  {
    std::lock_guard lock(lock_);
    if (current_ != expected) return false;
    current_.swap(next);
  }
  // The set replaced, now in `next`, is freed here, after the lock.
  return true;
}

namespace {

template <typename Replies>
SharedReply FindIn(const Replies& replies, std::string_view route, std::string_view variant) {
  for (const auto& r : replies) {
    if (r.route == route && r.variant == variant) return r.reply;
  }
  return nullptr;
}

}  // namespace

SharedReply KeptReplies::Find(const SharedBytes& bytes, std::string_view route, std::string_view variant) const {
  if (!bytes) return nullptr;
  std::shared_ptr<const Set> kept;
  {
    // Every request of every thread comes here, mostly with the very bytes
    // kept: then the reply is found under the lock, and the set's count of
    // owners, which every thread would otherwise write twice, stays as it
    // is. Only a comparison of bytes waits until after the lock.
    std::shared_lock lock(lock_);
    if (!current_) return nullptr;
    if (current_->bytes == bytes) return FindIn(current_->replies, route, variant);
    kept = current_;
  }
  if (!SameBytes(kept->bytes, bytes)) return nullptr;
  return FindIn(kept->replies, route, variant);
}

void KeptReplies::Keep(const SharedBytes& bytes, uint64_t generation, std::string_view route,
                       std::string_view variant, SharedReply reply) {
  if (!bytes) return;
  const size_t limit = 2 * bytes->size() + kKeptBytesOverFileSize;
  if (route.size() + variant.size() + reply->size() > limit) return;
  // One request at a time makes a new set. When the file changes under
  // many readers, the others go without keeping theirs rather than each
  // holding one more copy of the file's bytes meanwhile.
  if (keeping_.exchange(true, std::memory_order_acquire)) return;
  struct Done {
    std::atomic<bool>& keeping;
    ~Done() { keeping.store(false, std::memory_order_release); }
  } done{keeping_};
  Reply added{std::string(route), std::string(variant), std::move(reply)};
  std::shared_ptr<const Set> current = Load();
  for (;;) {
    // Bytes read before a Forget are stale now; keeping their replies
    // would only push out those of the current file.
    if (generation != this->generation()) return;
    auto next = std::make_shared<Set>();
    next->replies.push_back(added);
    size_t used = added.size();
    if (current && SameBytes(current->bytes, bytes)) {
      next->bytes = current->bytes;
      for (const Reply& r : current->replies) {
        if (r.route == route && r.variant == variant) continue;
        if (next->replies.size() == kMaxKeptReplies || used + r.size() > limit) break;
        used += r.size();
        next->replies.push_back(r);
      }
    } else {
      next->bytes = bytes;
    }
    if (Replace(current, std::move(next))) return;
    current = Load();
  }
}

void KeptReplies::Forget() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<const Set> current = Load();
  while (current && !Replace(current, nullptr)) current = Load();
}

}  // namespace store
