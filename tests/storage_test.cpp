#include "storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "durable_file.hpp"
#include "store_replies.hpp"
#include "study_log_fixtures.hpp"
#include "test_util.hpp"

using base::Status;
using diary::DecodeLogs;
using diary::EncodeLogsIndented;
using diary::LogList;
using diary::LogStore;
using diary::StudyLog;
using store::DataFileLock;
using store::ReplaceFileDurably;
using store::SharedReply;

namespace {

TEST(LogStoreReply, MissingFileAndDirectory) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  SharedReply reply;
  Status missing = Listing(store, "", &reply);
  EXPECT_EQ(missing.message().rfind("failed to open " + file + ":", 0), 0u) << missing.message();
  ASSERT_NE(missing.cause(), nullptr);
  EXPECT_NE(missing.cause()->message().find("No such file"), std::string::npos);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(reply, nullptr);

  std::filesystem::create_directory(file);
  Status is_dir = Listing(store, "", &reply);
  EXPECT_EQ(is_dir.message().rfind("failed decode the " + file + ":read " + file + ": ", 0), 0u)
      << is_dir.message();
  EXPECT_TRUE(is_dir.IsIOError());
}

TEST(LogStoreAppend, GrowsTheListAndNormalisesTheFile) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  WriteFile(file, R"([null,{"Date":"a","subject":"b","challenge":"","unknown":1}] trailing)");
  ASSERT_TRUE(store.Append(Log("c", "d", 10, 2, "x")).ok());
  LogList logs;
  ASSERT_TRUE(DecodeLogs(ReadFile(file), &logs).ok());
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[0], StudyLog{});
  EXPECT_EQ((*logs)[1], (StudyLog{"a", "b", "", 0, "", 0}));
  EXPECT_EQ((*logs)[2], Log("c", "d", 10, 2, "x"));
  const std::string content = ReadFile(file);
  EXPECT_EQ(content.find("unknown"), std::string::npos);
  EXPECT_EQ(content.find("trailing"), std::string::npos);
  EXPECT_EQ(content.find("\"Date\""), std::string::npos);

  WriteFile(file, "null");
  ASSERT_TRUE(store.Append(Log("e", "f")).ok());
  ASSERT_TRUE(DecodeLogs(ReadFile(file), &logs).ok());
  EXPECT_EQ(logs, LogList(std::vector<StudyLog>{Log("e", "f")}));
}

// Appending rewrites the file in one pass; the result must be what writing
// the decoded list with the new entry would give, byte for byte.
TEST(LogStoreAppend, RewritesExactlyAsTheDecodedListWouldBeWritten) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  const StudyLog added{"2024-05-01", "<new>", "t\u2028", 5, "c&", 2};
  for (const char* content : kVariedContents) {
    WriteFile(file, content);
    LogList logs;
    ASSERT_TRUE(DecodeLogs(content, &logs).ok()) << content;
    if (!logs) logs.emplace();
    logs->push_back(added);
    std::string expected;
    EncodeLogsIndented(logs, expected);
    ASSERT_TRUE(store.Append(added).ok()) << content;
    EXPECT_EQ(ReadFile(file), expected) << content;
  }
}

TEST(LogStoreAppend, BrokenOrMissingFileIsLeftExactlyAsItWas) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  EXPECT_EQ(store.Append(Log("d", "s")).message().rfind("failed to open " + file + ":", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));

  for (const char* broken : {"", "\xEF\xBB\xBF[]", "[{\"date\":1}]", "[{", "{\"a\":1}"}) {
    WriteFile(file, broken);
    Status s = store.Append(Log("d", "s"));
    EXPECT_EQ(s.message().rfind("failed decode the " + file + ":", 0), 0u) << s.message();
    EXPECT_TRUE(s.IsCorruption()) << s.message();
    EXPECT_NE(s.cause(), nullptr);
    EXPECT_EQ(ReadFile(file), broken);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  }
}

TEST(LogStoreAppend, ConcurrentAppendsAllLandOnce) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  WriteFile(file, "[]");
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store.Append(Log(std::to_string(t), std::to_string(i))).ok());
        SharedReply seen;
        EXPECT_TRUE(Listing(store, "", &seen).ok());  // readers never see a torn file
      }
    });
  }
  for (auto& th : threads) th.join();
  LogList logs;
  ASSERT_TRUE(DecodeLogs(ReadFile(file), &logs).ok());
  ASSERT_EQ(logs->size(), size_t{kThreads * kEach});
  // Each thread's entries appear exactly once and in its own order.
  std::vector<int> next(kThreads, 0);
  for (const StudyLog& log : *logs) {
    int t = std::stoi(log.Date);
    EXPECT_EQ(std::stoi(log.Subject), next[t]++);
  }
}

TEST(LogStoreAppend, ConcurrentAppendsToABrokenFileAllFail) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  LogStore store(file);
  WriteFile(file, "[{\"date\":");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) failures += !store.Append(Log("d", "s")).ok();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 80);
  EXPECT_EQ(ReadFile(file), "[{\"date\":");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// Another program replacing the file (an editor) holds the lock from its
// read through its rename: an append waits for it and keeps what it wrote.
TEST(LogStoreAppend, WaitsForTheDataFileLockAndKeepsWhatItsHolderWrote) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  LogStore store(file);
  std::atomic<bool> appended{false};
  std::thread append;
  {
    DataFileLock editor(file);
    ASSERT_TRUE(editor.status().ok()) << editor.status().message();
    append = std::thread([&] {
      EXPECT_TRUE(store.Append(Log("2", "added")).ok());
      appended = true;
    });
    // Gives the append time to reach the lock: it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load());
    // Readers are not held up meanwhile.
    SharedReply reply;
    ASSERT_TRUE(Listing(store, "", &reply).ok());
    EXPECT_EQ(*reply, "[]\n");
    ASSERT_TRUE(ReplaceFileDurably(file, R"([{"date":"1","subject":"edited"}])").ok());
  }
  append.join();
  LogList logs;
  ASSERT_TRUE(DecodeLogs(ReadFile(file), &logs).ok());
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].Subject, "edited");
  EXPECT_EQ((*logs)[1], Log("2", "added"));
}

// The temporary file is a pipe here, so the append's write stops once the
// pipe is full, until the test drains it: reads must be served meanwhile.
TEST(LogStoreAppend, ReadsAreServedWhileTheTemporaryFileIsWritten) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  std::vector<StudyLog> many(2000, Log("2024-01-01", "math"));
  std::string content;
  EncodeLogsIndented(many, content);
  ASSERT_GT(content.size(), 2u * 65536) << "more than a pipe holds";
  WriteFile(file, content);
  ASSERT_EQ(mkfifo((file + ".tmp").c_str(), 0600), 0);
  LogStore store(file);

  std::atomic<bool> append_done{false};
  std::thread append([&] {
    // A pipe cannot be flushed to disk: the append fails once it is drained.
    Status s = store.Append(Log("new", "new"));
    EXPECT_EQ(s.message().rfind("failed encode the " + file + ": sync ", 0), 0u) << s.message();
    append_done = true;
  });
  const int fifo = open((file + ".tmp").c_str(), O_RDONLY | O_NONBLOCK);
  if (fifo < 0) {
    ADD_FAILURE() << "cannot open the pipe";
    unlink((file + ".tmp").c_str());  // the append then fails at once
  }
  // Waits until the writer has filled the pipe.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  while ((ioctl(fifo, FIONREAD, &queued) != 0 || queued < 65536) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(queued, 65536);
  // The read runs in a thread of its own, so that a read stuck behind the
  // write fails the test instead of hanging it.
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    SharedReply reply;
    EXPECT_TRUE(Listing(store, "", &reply).ok());
    read_done = true;
  });
  const auto read_give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!read_done && std::chrono::steady_clock::now() < read_give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(read_done.load()) << "the read waited for the append's write";
  // Drains the pipe so that the append, and a read stuck behind it, end.
  char buffer[65536];
  while (!append_done) {
    if (read(fifo, buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fifo);
  append.join();
  reader.join();
  EXPECT_EQ(ReadFile(file), content);
}

}  // namespace
