#include "storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <algorithm>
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

// The limit holds both ways: a larger file is not read, and no append
// makes the file larger than it, the others written with one that does not
// fit going ahead in their order.
TEST(LogStoreAppend, KeepsTheFileWithinItsLimit) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  const StudyLog small = Log("2024-01-01", "s"), large = Log("2024-01-01", std::string(200, 'x'));
  std::string start;
  EncodeLogsIndented(LogList(std::vector<StudyLog>{small}), start);
  for (size_t room : {AddedSize(small) - 1, AddedSize(small), AddedSize(large)}) {
    SCOPED_TRACE(room);
    WriteFile(file, start);
    LogStore store(file, {}, start.size() + room);
    Status s = store.Append(small);
    if (room < AddedSize(small)) {
      EXPECT_EQ(s.message(), "failed encode the " + file + ": the entry would take the file past " +
                                 std::to_string(start.size() + room) + " bytes");
      EXPECT_TRUE(s.IsIOError());
      EXPECT_EQ(ReadFile(file), start);
    } else {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(ReadFile(file).size(), start.size() + AddedSize(small));
      SharedReply reply;
      EXPECT_TRUE(Listing(store, "", &reply).ok()) << "the file written is read back";
    }
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  }

  // Read: a file one byte past the limit is refused.
  WriteFile(file, start);
  LogStore tight(file, {}, start.size() - 1);
  SharedReply reply;
  Status read = Listing(tight, "", &reply);
  EXPECT_EQ(read.message(), "failed decode the " + file + ":read " + file + ": larger than " +
                                std::to_string(start.size() - 1) + " bytes");
  EXPECT_TRUE(read.IsIOError());
  EXPECT_FALSE(tight.Append(small).ok());
  EXPECT_EQ(ReadFile(file), start);

  // Appends at once, large and small, with room for some: whatever the
  // batches, each one refused would not fit even now, and each one taken is
  // in the file.
  WriteFile(file, start);
  const size_t limit = start.size() + 3 * AddedSize(large) + 2 * AddedSize(small);
  LogStore store(file, {}, limit);
  std::vector<StudyLog> sent;
  for (int t = 0; t < 16; ++t) {
    sent.push_back(t % 2 ? large : small);
    sent.back().Date = std::to_string(t);
  }
  // The most that could ever fit, in whatever order they come: the
  // smallest first. (The dates of one and two digits make the sizes differ.)
  std::vector<size_t> sizes;
  for (const StudyLog& log : sent) sizes.push_back(AddedSize(log));
  std::sort(sizes.begin(), sizes.end());
  size_t most = 0;
  for (size_t used = start.size(); most < sizes.size() && used + sizes[most] <= limit; ++most) used += sizes[most];
  std::vector<std::thread> threads;
  std::vector<int> taken(16, -1);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] { taken[t] = store.Append(sent[t]).ok(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 1) + std::count(taken.begin(), taken.end(), 0), 16);
  EXPECT_GE(std::count(taken.begin(), taken.end(), 1), 3);
  EXPECT_LE(static_cast<size_t>(std::count(taken.begin(), taken.end(), 1)), most) << "at most " << most << " fit";
  const std::string content = ReadFile(file);
  EXPECT_LE(content.size(), limit);
  LogList logs;
  ASSERT_TRUE(DecodeLogs(content, &logs).ok());
  for (int t = 0; t < 16; ++t) {
    const bool stored =
        std::any_of(logs->begin(), logs->end(), [&](const StudyLog& l) { return l.Date == std::to_string(t); });
    EXPECT_EQ(stored, taken[t] == 1) << t;
    if (taken[t] == 0) {
      EXPECT_GT(content.size() + AddedSize(sent[t]), limit) << t;
    }
  }
}

// A diary kept private stays so; where the process may not give the
// rewrite the file's owner, it says so once and keeps the mode.
TEST(LogStoreAppend, KeepsTheModeAndNotesOnceAnOwnerItCannotKeep) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const mode_t old_mask = umask(022);
  {
    std::vector<std::string> notes;
    LogStore store(file, [&](std::string_view note) { notes.emplace_back(note); });
    ASSERT_TRUE(store.Append(Log("a", "b")).ok());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(notes, std::vector<std::string>{}) << "the owner was kept";
  }
  umask(old_mask);
  if (getuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);  // root's, readable by the other user
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    std::vector<std::string> notes;
    LogStore store(file, [&](std::string_view note) { notes.emplace_back(note); });
    for (int i = 0; i < 2; ++i) {
      if (!store.Append(Log("c", "d")).ok()) _exit(11);
    }
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || st.st_uid != 65534 || (st.st_mode & 07777) != 0604) _exit(12);
    const bool said = notes.size() == 1 && notes[0].find(file) != std::string::npos;
    _exit(said ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot drop root, 11: append failed, 12: owner or mode, 13: notes";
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

// The append is held in its write phase, at the creation of the temporary
// file, by a fanotify listener that lets every other open in the folder
// through: reads must be served meanwhile, from the old file.
TEST(LogStoreAppend, ReadsAreServedWhileTheTemporaryFileIsWritten) {
  TempDir dir;
  const std::string file = dir / "studylog.json";
  WriteFile(file, "[]");
  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fan < 0) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN: " << std::strerror(errno);
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.path().c_str()), 0);
  std::atomic<bool> held{false}, release{false}, stop{false};
  std::thread gate([&] {
    std::vector<int> waiting;
    auto allow = [&](int fd) {
      struct fanotify_response response {};
      response.fd = fd;
      response.response = FAN_ALLOW;
      const ssize_t written = write(fan, &response, sizeof response);
      EXPECT_EQ(written, static_cast<ssize_t>(sizeof response));
      close(fd);
    };
    while (!stop) {
      if (release) {
        for (int fd : waiting) allow(fd);
        waiting.clear();
      }
      struct pollfd ready {fan, POLLIN, 0};
      poll(&ready, 1, 10);
      alignas(struct fanotify_event_metadata) char buffer[4096];
      ssize_t n = read(fan, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof target);
        if (!release && length > 0 && std::string_view(target, length).ends_with("/studylog.json.tmp")) {
          waiting.push_back(event->fd);
          held = true;
        } else {
          allow(event->fd);
        }
      }
    }
    for (int fd : waiting) allow(fd);
  });
  auto wait_for = [](const std::atomic<bool>& flag) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
  };

  LogStore store(file);
  std::atomic<bool> append_done{false};
  std::thread append([&] {
    EXPECT_TRUE(store.Append(Log("new", "new")).ok());
    append_done = true;
  });
  EXPECT_TRUE(wait_for(held)) << "the append did not reach its temporary file";
  // The read runs in a thread of its own, so that a read stuck behind the
  // write fails the test instead of hanging it.
  std::atomic<bool> read_done{false};
  SharedReply reply;
  std::thread reader([&] {
    EXPECT_TRUE(Listing(store, "", &reply).ok());
    read_done = true;
  });
  EXPECT_TRUE(wait_for(read_done)) << "the read waited for the append's write";
  EXPECT_FALSE(append_done.load());
  release = true;
  append.join();
  reader.join();
  stop = true;
  gate.join();
  close(fan);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(*reply, "[]\n");
  LogList logs;
  ASSERT_TRUE(DecodeLogs(ReadFile(file), &logs).ok());
  EXPECT_EQ(logs, LogList(std::vector<StudyLog>{Log("new", "new")}));
}

}  // namespace
