#pragma once
// The replies to requests that carried an Idempotency-Key header, kept so
// that a client sending the same request again (a retry after a lost reply,
// or a browser's own resend) gets the first reply instead of doing the work
// twice.
//
// A key names one request. The table remembers, for each key whose request
// succeeded, a fingerprint of what the request asked for and the reply it
// got; the caller decides what counts as the same request by the
// fingerprint it gives. Only what the caller remembers is kept: a request
// that failed leaves its key free for the next try. Keys live in memory
// only, so a restart forgets them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

// The longest key accepted, in bytes once unquoted: room for any UUID or
// random token a client makes, small enough that a full table of the
// longest keys takes about 5 MB.
inline constexpr size_t kMaxIdempotencyKeyBytes = 255;

enum class KeyParse {
  kOk,
  kMalformed,  // neither a quoted string nor a token, or empty
  kTooLong,    // longer than kMaxIdempotencyKeyBytes
};

// Takes the key out of an Idempotency-Key header's value (spaces and tabs at
// its ends already removed): a Structured Field string ("..." with only
// printable ASCII inside, `\"` and `\\` escaped, nothing after the closing
// quote), or a bare token of the characters an HTTP token or a Structured
// Field token may hold (letters, digits, !#$%&'*+-.^_`|~ and : /). The
// quoted and the bare form of the same characters name the same key. On
// kOk `*key` is the key; otherwise it is unspecified.
KeyParse ParseIdempotencyKey(std::string_view value, std::string* key);

// A reply as it is sent again.
struct KeptReply {
  int status = 0;
  std::string body;
};

// Keys and their replies, each kept for `lifetime` after it was
// remembered and at most `capacity` of them, the oldest dropped first.
// Safe to use from many threads.
class IdempotencyKeys {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // A diary gains a few dozen entries a day, so only a flood of requests
    // ever reaches this; it bounds the memory then.
    size_t capacity = 10000;
    std::chrono::steady_clock::duration lifetime = std::chrono::hours(24);
    // Called with the table's lock held: once each time Begin looks a key
    // up (and again after each wait), and once when a reply is kept.
    Clock now = std::chrono::steady_clock::now;
  };

  enum class Kind {
    kFirst,         // no reply kept: the caller does the work, holding the claim
    kRepeat,        // the same request was answered: send `reply` again
    kOtherRequest,  // the key was answered for a request with another fingerprint
  };

  // The hold of the request that does the work for a key. While it is held,
  // later requests with the key wait in Begin. Keep remembers the reply and
  // lets them have it; a claim given up without Keep (destroyed, or moved
  // over) frees the key, and one waiting request becomes the first. Move
  // only.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

    // Remembers `reply` as the answer to the claimed key and ends the claim.
    // Does nothing when no key is claimed.
    void Keep(KeptReply reply);

   private:
    friend class IdempotencyKeys;
    void Release();

    IdempotencyKeys* keys_ = nullptr;
    std::string key_;
  };

  struct Outcome {
    Kind kind = Kind::kFirst;
    KeptReply reply;  // for kRepeat
  };

  // With the defaults of Options: 10,000 keys for 24 hours.
  IdempotencyKeys();
  explicit IdempotencyKeys(Options options);
  IdempotencyKeys(const IdempotencyKeys&) = delete;
  IdempotencyKeys& operator=(const IdempotencyKeys&) = delete;
  // No claim may outlive the table.
  ~IdempotencyKeys() = default;

  // Looks `key` up for a request whose content has `fingerprint`. While
  // another request holds the key's claim, waits until that one keeps its
  // reply or gives the claim up. Then: a kept reply gives kRepeat with it
  // when the fingerprints are equal, kOtherRequest when they differ; no
  // kept reply gives kFirst and sets `*claim` to this request's claim
  // (replacing what it held). Keys past their lifetime count as never seen.
  Outcome Begin(std::string_view key, std::string_view fingerprint, Claim* claim);

  // The number of replies kept now (not counting claims in progress).
  size_t size() const;

 private:
  struct Entry {
    std::string fingerprint;
    bool answered = false;
    KeptReply reply;                                // when answered
    std::chrono::steady_clock::time_point expires;  // when answered
  };

  void Remember(const std::string& key, KeptReply reply);
  void Forget(const std::string& key);
  // Drops the replies past their lifetime. Needs mu_.
  void DropExpired(std::chrono::steady_clock::time_point now);

  const Options options_;
  mutable std::mutex mu_;
  // Signalled whenever a claim ends, kept or given up.
  std::condition_variable claim_ended_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  // The answered keys, oldest first: remembered in this order, so they
  // also expire in it. Each points at its key in entries_, which stays put
  // until the entry is erased.
  std::list<const std::string*> oldest_;  // guarded by mu_
};

}  // namespace http
