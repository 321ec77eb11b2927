// Replies kept with the data-file bytes they were made from: reused only for
// the same bytes, bounded, dropped by an append, and never older than the
// last acknowledged append under concurrent appends and reads.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage.hpp"
#include "test_util.hpp"

namespace {

constexpr char kFirst[] = R"([{"date":"1","subject":"math","duration":5,"challenge_level":1}])";
// The same size as kFirst, one byte different.
constexpr char kSecond[] = R"([{"date":"2","subject":"math","duration":5,"challenge_level":1}])";

std::string Listing(const std::string& file, std::string_view subject) {
  std::string out;
  EXPECT_TRUE(ReadLogsListing(file, subject, out).ok());
  return out;
}

SharedReply ListingReply(const std::string& file, std::string_view subject) {
  SharedReply reply;
  EXPECT_TRUE(ReadLogsListingReply(file, subject, &reply).ok());
  return reply;
}

TEST(KeptReplies, ReusedOnlyForTheSameBytes) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, kFirst);
  const SharedReply first = ListingReply(file, "");
  EXPECT_EQ(*first, Listing(file, ""));
  EXPECT_EQ(ListingReply(file, ""), first) << "same bytes: the kept reply";

  WriteFile(file, kSecond);
  const SharedReply second = ListingReply(file, "");
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, Listing(file, ""));

  // Failures are not kept: the file gone fails as it would, and the same
  // bytes back give their reply again.
  std::filesystem::remove(file);
  SharedReply none;
  EXPECT_EQ(ReadLogsListingReply(file, "", &none).message().rfind("failed to open " + file + ":", 0), 0u);
  EXPECT_EQ(ReadSkillSummaryReply(file, &none).message().rfind("failed to open " + file + ":", 0), 0u);
  WriteFile(file, kFirst);
  EXPECT_EQ(*ListingReply(file, ""), *first);
  WriteFile(file, "[{");
  EXPECT_EQ(ReadLogsListingReply(file, "", &none).message().rfind("failed decode the " + file + ":", 0), 0u);
}

TEST(KeptReplies, SummaryAndListingsOfOneFileAreKeptApart) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, R"([{"subject":"math","duration":5},{"subject":"art","duration":7}])");
  const SharedReply all = ListingReply(file, ""), math = ListingReply(file, "math");
  SharedReply summary;
  ASSERT_TRUE(ReadSkillSummaryReply(file, &summary).ok());
  std::string want;
  ASSERT_TRUE(ReadSkillSummary(file, want).ok());
  EXPECT_EQ(*summary, want);
  EXPECT_EQ(*math, Listing(file, "math"));
  EXPECT_NE(*math, *all);
  EXPECT_EQ(ListingReply(file, ""), all);
  EXPECT_EQ(ListingReply(file, "math"), math);
  SharedReply again;
  ASSERT_TRUE(ReadSkillSummaryReply(file, &again).ok());
  EXPECT_EQ(again, summary);
}

TEST(KeptReplies, BoundedInCountAndInSize) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, kFirst);
  // Nine subjects: the first one asked for is the one no longer kept.
  const SharedReply oldest = ListingReply(file, "s0");
  for (int i = 1; i < 9; ++i) ListingReply(file, "s" + std::to_string(i));
  const SharedReply newest = ListingReply(file, "s8");
  EXPECT_EQ(ListingReply(file, "s1"), ListingReply(file, "s1"));
  EXPECT_NE(ListingReply(file, "s0"), oldest);

  // What one reply may take beside the file's bytes: twice their size and
  // 256 KiB, counting its route and variant.
  DataFileBytes data;
  ASSERT_TRUE(data.Read(file).ok());
  const size_t limit = 2 * data.bytes().size() + 256 * 1024;
  const std::string route = "r", variant = "v";
  for (size_t size : {limit - 2, limit - 1}) {
    data.KeepReply(route, variant, std::make_shared<const std::string>(size, 'x'));
    const SharedReply kept = data.FindReply(route, variant);
    if (size + 2 <= limit) {
      ASSERT_NE(kept, nullptr) << size;
      EXPECT_EQ(kept->size(), size);
    } else {
      // The one kept before stays, but this one is not kept.
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->size(), limit - 2) << size;
    }
  }
  // A reply of the full size left no room for the others.
  EXPECT_NE(ListingReply(file, "s8"), newest);
}

TEST(KeptReplies, AnAppendDropsWhatItMadeStale) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, kFirst);
  const SharedReply before = ListingReply(file, "");
  ASSERT_EQ(ListingReply(file, ""), before);
  ASSERT_TRUE(AppendLog(file, StudyLog{"3", "art", "t", 1, "", 1}).ok());
  // The old bytes back: made again, since the append let go of them.
  WriteFile(file, kFirst);
  const SharedReply after = ListingReply(file, "");
  EXPECT_NE(after, before);
  EXPECT_EQ(*after, *before);
}

// Each writer appends its own numbered entries; a read that starts after an
// append was acknowledged must show that entry, and every reply must be a
// whole, canonical listing of some state of the file.
TEST(AppendLog, ReadsStartedAfterAnAcknowledgementShowTheEntry) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  constexpr int kWriters = 4, kEach = 20, kReaders = 3;
  std::atomic<int> acknowledged[kWriters] = {};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(AppendLog(file, StudyLog{std::to_string(t), "w" + std::to_string(t), "", i + 1, "", 1}).ok());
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
          ASSERT_TRUE(ReadSkillSummaryReply(file, &reply).ok());
          const size_t logs = reply->find(R"("logs":)");
          ASSERT_NE(logs, std::string::npos);
          listing = std::string_view(*reply).substr(logs + 7);
          listing.remove_suffix(2);  // "}\n"
        } else {
          ASSERT_TRUE(ReadLogsListingReply(file, subject, &reply).ok());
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
