// The Idempotency-Key header's forms, and the table of keys: a repeat gets
// the kept reply, another request under the key is told apart, only kept
// replies count, keys expire and the oldest give way, and a repeat that
// arrives while the first is at work waits for its outcome.

#include "idempotency_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using http::IdempotencyKeys;
using http::KeptReply;
using http::KeyParse;
using http::kMaxIdempotencyKeyBytes;
using http::ParseIdempotencyKey;

namespace {

using Kind = IdempotencyKeys::Kind;

TEST(ParseIdempotencyKey, QuotedStringsAndTokens) {
  struct Case {
    std::string value;
    KeyParse parse;
    std::string key;  // when kOk
  };
  const std::string longest(kMaxIdempotencyKeyBytes, 'k');
  std::string escaped_longest = "\"";
  for (size_t i = 0; i < kMaxIdempotencyKeyBytes; ++i) escaped_longest += "\\\\";
  escaped_longest += "\"";
  const Case cases[] = {
      {R"("8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11")", KeyParse::kOk, "8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11"},
      {"8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11", KeyParse::kOk, "8e3c1b52-1f0a-4c5e-9d1e-2b6f7a9c0d11"},
      {R"("a \"quoted\" \\ key, with; all ~ printable!")", KeyParse::kOk, R"(a "quoted" \ key, with; all ~ printable!)"},
      {"urn:uuid:x/y!#$%&'*+-.^_`|~", KeyParse::kOk, "urn:uuid:x/y!#$%&'*+-.^_`|~"},
      {"\"" + longest + "\"", KeyParse::kOk, longest},
      {longest, KeyParse::kOk, longest},
      {escaped_longest, KeyParse::kOk, std::string(kMaxIdempotencyKeyBytes, '\\')},
      {"\"" + longest + "k\"", KeyParse::kTooLong, ""},
      {longest + "k", KeyParse::kTooLong, ""},
      {R"("")", KeyParse::kMalformed, ""},
      {R"(")", KeyParse::kMalformed, ""},
      {R"("unterminated)", KeyParse::kMalformed, ""},
      {R"("ends in an escape\")", KeyParse::kMalformed, ""},
      {R"("a"b)", KeyParse::kMalformed, ""},
      {R"("a";p=1)", KeyParse::kMalformed, ""},  // parameters: not a plain string
      {R"("a", "b")", KeyParse::kMalformed, ""},
      {R"("a\b")", KeyParse::kMalformed, ""},  // only \" and \\ are escapes
      {"\"tab\tinside\"", KeyParse::kMalformed, ""},
      {"\"caf\xC3\xA9\"", KeyParse::kMalformed, ""},
      {"\"del\x7f\"", KeyParse::kMalformed, ""},
      {"two words", KeyParse::kMalformed, ""},
      {"a,b", KeyParse::kMalformed, ""},
      {"a\"b", KeyParse::kMalformed, ""},
      {"(a)", KeyParse::kMalformed, ""},
      {"caf\xC3\xA9", KeyParse::kMalformed, ""},
      {"", KeyParse::kMalformed, ""},
  };
  for (const Case& c : cases) {
    std::string key = "left over";
    EXPECT_EQ(ParseIdempotencyKey(c.value, &key), c.parse) << c.value;
    if (c.parse == KeyParse::kOk) {
      EXPECT_EQ(key, c.key) << c.value;
    }
  }
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  IdempotencyKeys::Clock function() {
    return [this] { return now; };
  }
};

IdempotencyKeys::Options WithClock(ManualClock& clock, size_t capacity = 10000) {
  IdempotencyKeys::Options options;
  options.capacity = capacity;
  options.now = clock.function();
  return options;
}

// Adds `key` as a request that succeeded with `body`.
void Answer(IdempotencyKeys& keys, const std::string& key, const std::string& body,
            const std::string& fingerprint = "entry") {
  IdempotencyKeys::Claim claim;
  ASSERT_EQ(keys.Begin(key, fingerprint, &claim).kind, Kind::kFirst) << key;
  claim.Keep({201, body});
}

Kind Look(IdempotencyKeys& keys, const std::string& key, const std::string& fingerprint = "entry") {
  IdempotencyKeys::Claim claim;
  return keys.Begin(key, fingerprint, &claim).kind;  // a kFirst claim is given up here
}

TEST(IdempotencyKeys, RepeatGetsTheKeptReplyAndAnotherRequestIsToldApart) {
  IdempotencyKeys keys;
  Answer(keys, "k", R"({"Status":"OK"})");
  IdempotencyKeys::Claim claim;
  const IdempotencyKeys::Outcome repeat = keys.Begin("k", "entry", &claim);
  EXPECT_EQ(repeat.kind, Kind::kRepeat);
  EXPECT_EQ(repeat.reply.status, 201);
  EXPECT_EQ(repeat.reply.body, R"({"Status":"OK"})");
  EXPECT_EQ(keys.Begin("k", "another entry", &claim).kind, Kind::kOtherRequest);
  EXPECT_EQ(keys.Begin("K", "entry", &claim).kind, Kind::kFirst) << "keys differ by letter case";
  EXPECT_EQ(keys.size(), 1u) << "a claim in progress is not a kept reply";
}

// A request that failed keeps nothing: its key is free for the next try,
// which may then carry another entry.
TEST(IdempotencyKeys, ClaimGivenUpLeavesTheKeyFree) {
  IdempotencyKeys keys;
  {
    IdempotencyKeys::Claim claim;
    ASSERT_EQ(keys.Begin("k", "entry", &claim).kind, Kind::kFirst);
  }
  EXPECT_EQ(keys.size(), 0u);
  IdempotencyKeys::Claim claim;
  ASSERT_EQ(keys.Begin("k", "another entry", &claim).kind, Kind::kFirst);
  // Moving another claim over this one gives this one up too.
  claim = IdempotencyKeys::Claim();
  ASSERT_EQ(keys.Begin("k", "entry", &claim).kind, Kind::kFirst);
  IdempotencyKeys::Claim moved = std::move(claim);
  claim.Keep({500, "ignored: claim moved away"});
  moved.Keep({201, "kept"});
  EXPECT_EQ(keys.Begin("k", "entry", &claim).reply.body, "kept");
}

TEST(IdempotencyKeys, ExpiresADayAfterTheReplyWasKept) {
  ManualClock clock;
  IdempotencyKeys keys(WithClock(clock));
  IdempotencyKeys::Claim claim;
  ASSERT_EQ(keys.Begin("k", "entry", &claim).kind, Kind::kFirst);
  clock.now += std::chrono::minutes(10);  // the append took its time
  claim.Keep({201, "ok"});
  Answer(keys, "later", "ok");

  clock.now += std::chrono::hours(24) - std::chrono::nanoseconds(1);
  EXPECT_EQ(Look(keys, "k"), Kind::kRepeat);
  clock.now += std::chrono::nanoseconds(1);
  EXPECT_EQ(Look(keys, "k"), Kind::kFirst);
  EXPECT_EQ(keys.size(), 0u) << "both were kept at the same moment";
}

// The bound counts kept replies; the one kept longest ago goes first,
// whether or not it was repeated since.
TEST(IdempotencyKeys, KeepsAtMostTheCapacityDroppingTheOldest) {
  ManualClock clock;
  IdempotencyKeys keys(WithClock(clock, 3));
  for (const char* key : {"k1", "k2", "k3"}) {
    Answer(keys, key, key);
    clock.now += std::chrono::seconds(1);
  }
  EXPECT_EQ(Look(keys, "k1"), Kind::kRepeat);
  Answer(keys, "k4", "k4");
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(Look(keys, "k2"), Kind::kRepeat);
  EXPECT_EQ(Look(keys, "k3"), Kind::kRepeat);
  EXPECT_EQ(Look(keys, "k4"), Kind::kRepeat);
  EXPECT_EQ(Look(keys, "k1"), Kind::kFirst);  // dropped, though looked up last

  // A thousand more keep the table at its bound.
  for (int i = 0; i < 1000; ++i) Answer(keys, "more" + std::to_string(i), "x");
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(Look(keys, "more996"), Kind::kFirst);
  EXPECT_EQ(Look(keys, "more997"), Kind::kRepeat);
}

// A clock that counts down `looked` when a Begin on a waiter thread first
// looks the key up. The table's lock is held then, so once a waiter has
// looked and found the key claimed, nothing can end the claim before it
// waits.
struct WaiterClock {
  static thread_local bool on_waiter;
  static thread_local bool has_looked;
  std::latch* looked = nullptr;
  IdempotencyKeys::Clock function() {
    return [this] {
      if (on_waiter && !has_looked) {
        has_looked = true;
        looked->count_down();
      }
      return std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    };
  }
};
thread_local bool WaiterClock::on_waiter = false;
thread_local bool WaiterClock::has_looked = false;

// Repeats that arrive while the first request holds the key wait for its
// outcome: its reply when it keeps one, else one of them becomes the first
// and the others get that one's reply.
TEST(IdempotencyKeys, RepeatWaitsForTheOutcomeOfTheFirst) {
  struct Case {
    bool first_keeps;
    const char* waiter_fingerprint;
    Kind expected;  // for the waiters, when the first keeps; else see below
  };
  const Case cases[] = {
      {true, "entry", Kind::kRepeat},
      {true, "another entry", Kind::kOtherRequest},
      {false, "entry", Kind::kFirst},
      {false, "another entry", Kind::kFirst},
  };
  constexpr int kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_keeps ? "first keeps, " : "first fails, ") + c.waiter_fingerprint);
    WaiterClock clock;
    IdempotencyKeys::Options options;
    options.now = clock.function();
    IdempotencyKeys keys(options);
    IdempotencyKeys::Claim first;
    ASSERT_EQ(keys.Begin("k", "entry", &first).kind, Kind::kFirst);

    std::latch looked(kWaiters);
    clock.looked = &looked;
    std::vector<IdempotencyKeys::Outcome> outcomes(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        WaiterClock::on_waiter = true;
        IdempotencyKeys::Claim claim;
        outcomes[i] = keys.Begin("k", c.waiter_fingerprint, &claim);
        WaiterClock::on_waiter = false;
        if (outcomes[i].kind == Kind::kFirst) claim.Keep({201, "waiter " + std::to_string(i)});
      });
    }
    // Every waiter has found the key claimed: none can have an outcome yet.
    looked.wait();
    if (c.first_keeps) {
      first.Keep({201, "first"});
    } else {
      first = IdempotencyKeys::Claim();
    }
    for (std::thread& t : waiters) t.join();

    if (c.first_keeps) {
      for (const IdempotencyKeys::Outcome& o : outcomes) {
        EXPECT_EQ(o.kind, c.expected);
        if (o.kind == Kind::kRepeat) {
          EXPECT_EQ(o.reply.body, "first");
        }
      }
      continue;
    }
    // Exactly one did the work; the others repeat its reply when they ask
    // for the same entry, or are told it was another.
    int firsts = 0;
    std::string winner;
    for (int i = 0; i < kWaiters; ++i) {
      if (outcomes[i].kind == Kind::kFirst) {
        ++firsts;
        winner = "waiter " + std::to_string(i);
      }
    }
    ASSERT_EQ(firsts, 1);
    for (const IdempotencyKeys::Outcome& o : outcomes) {
      if (o.kind == Kind::kFirst) continue;
      EXPECT_EQ(o.kind, Kind::kRepeat);
      EXPECT_EQ(o.reply.body, winner);
    }
    EXPECT_EQ(keys.size(), 1u);
  }
}

}  // namespace
