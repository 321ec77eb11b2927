#include "idempotency_keys.hpp"

#include <utility>

namespace http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~:/").find(c) != std::string_view::npos;
}

// The inside of a Structured Field string that starts at value[0] == '"'.
KeyParse ParseQuoted(std::string_view value, std::string* key) {
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') {
      if (i + 1 != value.size()) return KeyParse::kMalformed;  // parameters or more items
      return KeyParse::kOk;
    }
    if (c == '\\') {
      if (++i == value.size() || (value[i] != '"' && value[i] != '\\')) return KeyParse::kMalformed;
      key->push_back(value[i]);
    } else if (c < 0x20 || c > 0x7e) {
      return KeyParse::kMalformed;
    } else {
      key->push_back(c);
    }
  }
  return KeyParse::kMalformed;  // no closing quote
}

}  // namespace

KeyParse ParseIdempotencyKey(std::string_view value, std::string* key) {
  key->clear();
  if (!value.empty() && value[0] == '"') {
    KeyParse parsed = ParseQuoted(value, key);
    if (parsed != KeyParse::kOk) return parsed;
  } else {
    for (char c : value) {
      if (!IsTokenChar(c)) return KeyParse::kMalformed;
    }
    key->assign(value);
  }
  if (key->empty()) return KeyParse::kMalformed;
  if (key->size() > kMaxIdempotencyKeyBytes) return KeyParse::kTooLong;
  return KeyParse::kOk;
}

IdempotencyKeys::Claim::Claim(Claim&& other) noexcept
    : keys_(std::exchange(other.keys_, nullptr)), key_(std::move(other.key_)) {}

IdempotencyKeys::Claim& IdempotencyKeys::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    keys_ = std::exchange(other.keys_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

IdempotencyKeys::Claim::~Claim() { Release(); }

void IdempotencyKeys::Claim::Keep(KeptReply reply) {
  if (!keys_) return;
  std::exchange(keys_, nullptr)->Remember(key_, std::move(reply));
}

void IdempotencyKeys::Claim::Release() {
  if (keys_) std::exchange(keys_, nullptr)->Forget(key_);
}

IdempotencyKeys::IdempotencyKeys() : IdempotencyKeys(Options()) {}

IdempotencyKeys::IdempotencyKeys(Options options) : options_(std::move(options)) {}

IdempotencyKeys::Outcome IdempotencyKeys::Begin(std::string_view key, std::string_view fingerprint,
                                                Claim* claim) {
  std::unique_lock lock(mu_);
  for (;;) {
    DropExpired(options_.now());
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) {
      entries_.try_emplace(std::string(key)).first->second.fingerprint = fingerprint;
      lock.unlock();
      Claim mine;
      mine.keys_ = this;
      mine.key_ = key;
      *claim = std::move(mine);
      return Outcome{Kind::kFirst, {}};
    }
    const Entry& entry = it->second;
    if (entry.answered) {
      if (entry.fingerprint != fingerprint) return Outcome{Kind::kOtherRequest, {}};
      return Outcome{Kind::kRepeat, entry.reply};
    }
    // Another request is doing the work for this key: its outcome decides.
    // The entry may be gone or answered when this wakes, so look again.
    claim_ended_.wait(lock);
  }
}

void IdempotencyKeys::Remember(const std::string& key, KeptReply reply) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      Entry& entry = it->second;
      entry.answered = true;
      entry.reply = std::move(reply);
      entry.expires = options_.now() + options_.lifetime;
      oldest_.push_back(&it->first);
      while (oldest_.size() > options_.capacity) {
        entries_.erase(entries_.find(*oldest_.front()));
        oldest_.pop_front();
      }
    }
  }
  claim_ended_.notify_all();
}

void IdempotencyKeys::Forget(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  claim_ended_.notify_all();
}

void IdempotencyKeys::DropExpired(std::chrono::steady_clock::time_point now) {
  while (!oldest_.empty()) {
    auto it = entries_.find(*oldest_.front());
    if (it->second.expires > now) return;
    entries_.erase(it);
    oldest_.pop_front();
  }
}

size_t IdempotencyKeys::size() const {
  std::lock_guard lock(mu_);
  return oldest_.size();
}

}  // namespace http
