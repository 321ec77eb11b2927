// Replies kept with the data-file bytes they were made from: reused only for
// the same bytes, bounded, dropped by an append, and never older than the
// last acknowledged append under concurrent appends and reads.

#include "kept_replies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reference_queries.hpp"
#include "store_replies.hpp"
#include "test_util.hpp"

using base::Status;
using diary::DecodeLogs;
using diary::EncodeListing;
using diary::EncodeLogsCompact;
using diary::LogList;
using diary::LogStore;
using diary::StudyLog;
using store::KeptReplies;
using store::SharedBytes;
using store::SharedReply;

namespace {

constexpr char kFirst[] = R"([{"date":"1","subject":"math","duration":5,"challenge_level":1}])";
// The same size as kFirst, one byte different.
constexpr char kSecond[] = R"([{"date":"2","subject":"math","duration":5,"challenge_level":1}])";

// The listing as the store serves it, counting in `made` the replies that
// had to be made rather than reused.
SharedReply CountedListing(LogStore& store, std::string_view subject, int* made) {
  SharedReply reply;
  Status s = Listing(store, subject, &reply, made);
  EXPECT_TRUE(s.ok()) << s.message();
  return reply;
}

std::string Encoded(const char* file, std::string_view subject) {
  std::string out;
  EXPECT_TRUE(EncodeListing(file, subject, out).ok());
  return out;
}

TEST(KeptReplies, ReusedOnlyForTheSameBytes) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  int made = 0;
  WriteFile(file, kFirst);
  const SharedReply first = CountedListing(store, "", &made);
  EXPECT_EQ(*first, Encoded(kFirst, ""));
  EXPECT_EQ(CountedListing(store, "", &made), first) << "same bytes: the kept reply";
  EXPECT_EQ(made, 1);

  WriteFile(file, kSecond);
  const SharedReply second = CountedListing(store, "", &made);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(*second, Encoded(kSecond, ""));

  // Failures are not kept: the file gone fails as it would, and the same
  // bytes back give their reply again.
  std::filesystem::remove(file);
  SharedReply none;
  EXPECT_EQ(Listing(store, "", &none).message().rfind("failed to open " + file + ":", 0), 0u);
  EXPECT_EQ(Summary(store, &none).message().rfind("failed to open " + file + ":", 0), 0u);
  WriteFile(file, kFirst);
  EXPECT_EQ(*CountedListing(store, "", &made), *first);
  EXPECT_EQ(made, 3);
  WriteFile(file, "[{");
  EXPECT_FALSE(Listing(store, "", &none).ok());
  EXPECT_FALSE(Listing(store, "", &none).ok()) << "a failure is made again, not kept";
}

TEST(KeptReplies, SummaryAndListingsOfOneFileAreKeptApart) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  const char* content = R"([{"subject":"math","duration":5},{"subject":"art","duration":7}])";
  WriteFile(file, content);
  LogStore store(file);
  int made = 0;
  const SharedReply all = CountedListing(store, "", &made), math = CountedListing(store, "math", &made);
  SharedReply summary;
  ASSERT_TRUE(Summary(store, &summary).ok());
  LogList logs;
  ASSERT_TRUE(DecodeLogs(content, &logs).ok());
  std::string want;
  EncodeSkill(BuildSkill(logs), want);
  EXPECT_EQ(*summary, want);
  EXPECT_EQ(*math, Encoded(content, "math"));
  EXPECT_NE(*math, *all);
  EXPECT_EQ(CountedListing(store, "", &made), all);
  EXPECT_EQ(CountedListing(store, "math", &made), math);
  EXPECT_EQ(made, 2);
  SharedReply again;
  ASSERT_TRUE(Summary(store, &again).ok());
  EXPECT_EQ(again, summary);
}

TEST(KeptReplies, BoundedInCountAndInSize) {
  KeptReplies kept;
  const SharedBytes bytes = std::make_shared<const std::string>(kFirst);
  auto keep = [&](const std::string& route, const std::string& variant, size_t size) {
    kept.Keep(bytes, kept.generation(), route, variant, std::make_shared<const std::string>(size, 'x'));
  };
  // Nine variants: the first one kept is the one no longer kept.
  for (int i = 0; i < 9; ++i) keep("listing", "s" + std::to_string(i), 10);
  EXPECT_EQ(kept.Find(bytes, "listing", "s0"), nullptr);
  for (int i = 1; i < 9; ++i) EXPECT_NE(kept.Find(bytes, "listing", "s" + std::to_string(i)), nullptr) << i;
  // Found by equal bytes, not only by the same storage.
  EXPECT_NE(kept.Find(std::make_shared<const std::string>(kFirst), "listing", "s8"), nullptr);
  EXPECT_EQ(kept.Find(std::make_shared<const std::string>(kSecond), "listing", "s8"), nullptr);

  // What one reply may take beside the file's bytes: twice their size and
  // 256 KiB, counting its route and variant.
  const size_t limit = 2 * bytes->size() + 256 * 1024;
  for (size_t size : {limit - 2, limit - 1}) {
    keep("r", "v", size);
    const SharedReply found = kept.Find(bytes, "r", "v");
    ASSERT_NE(found, nullptr) << size;
    // The one kept before stays, but one too large is not kept.
    EXPECT_EQ(found->size(), limit - 2) << size;
  }
  // A reply of the full size left no room for the others.
  EXPECT_EQ(kept.Find(bytes, "listing", "s8"), nullptr);
}

TEST(KeptReplies, ForgetDropsAllAndRefusesRepliesMadeBefore) {
  KeptReplies kept;
  const SharedBytes bytes = std::make_shared<const std::string>(kFirst);
  const SharedReply reply = std::make_shared<const std::string>("reply");
  const uint64_t read_at = kept.generation();
  kept.Keep(bytes, read_at, "r", "", reply);
  ASSERT_EQ(kept.Find(bytes, "r", ""), reply);
  kept.Forget();
  EXPECT_EQ(kept.Find(bytes, "r", ""), nullptr);
  // Made from bytes read before the Forget: not kept.
  kept.Keep(bytes, read_at, "r", "", reply);
  EXPECT_EQ(kept.Find(bytes, "r", ""), nullptr);
  kept.Keep(bytes, kept.generation(), "r", "", reply);
  EXPECT_EQ(kept.Find(bytes, "r", ""), reply);
}

TEST(KeptReplies, AnAppendDropsWhatItMadeStale) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, kFirst);
  LogStore store(file);
  int made = 0;
  const SharedReply before = CountedListing(store, "", &made);
  ASSERT_EQ(CountedListing(store, "", &made), before);
  ASSERT_TRUE(store.Append(StudyLog{"3", "art", "t", 1, "", 1}).ok());
  // The old bytes back: made again, since the append let go of them.
  WriteFile(file, kFirst);
  const SharedReply after = CountedListing(store, "", &made);
  EXPECT_NE(after, before);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(made, 2);
}

// Each writer appends its own numbered entries; a read that starts after an
// append was acknowledged must show that entry, and every reply must be a
// whole, canonical listing of some state of the file.
TEST(LogStoreAppend, ReadsStartedAfterAnAcknowledgementShowTheEntry) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  LogStore store(file);
  constexpr int kWriters = 4, kEach = 20, kReaders = 3;
  std::atomic<int> acknowledged[kWriters] = {};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(store.Append(StudyLog{std::to_string(t), "w" + std::to_string(t), "", i + 1, "", 1}).ok());
        acknowledged[t].store(i + 1);
      }
      writers_left--;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (writers_left.load() > 0) {
        int seen_before[kWriters];
        for (int t = 0; t < kWriters; ++t) seen_before[t] = acknowledged[t].load();
        // A listing of everything, of one writer's entries, and the summary.
        const std::string subject = r == 1 ? "w1" : "";
        SharedReply reply;
        std::string_view listing;
        if (r == 2) {
          ASSERT_TRUE(Summary(store, &reply).ok());
          const size_t logs = reply->find(R"("logs":)");
          ASSERT_NE(logs, std::string::npos);
          listing = std::string_view(*reply).substr(logs + 7);
          listing.remove_suffix(2);  // "}\n"
        } else {
          ASSERT_TRUE(Listing(store, subject, &reply).ok());
          listing = *reply;
        }
        LogList logs;
        ASSERT_TRUE(DecodeLogs(listing, &logs).ok()) << listing;
        std::string again;
        EncodeLogsCompact(FilterLogsBySubject(logs, subject), again);
        ASSERT_EQ(std::string(listing) + (r == 2 ? "\n" : ""), again);
        int count[kWriters] = {};
        for (const StudyLog& log : *logs) {
          const int t = std::stoi(log.Date);
          EXPECT_EQ(log.Duration, ++count[t]) << "each writer's entries in order";
        }
        for (int t = 0; t < kWriters; ++t) {
          if (subject.empty() || subject == "w" + std::to_string(t)) {
            EXPECT_GE(count[t], seen_before[t]) << "writer " << t;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
