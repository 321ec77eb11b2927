#include "writer_preferring_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using store::WriterPreferringLock;

namespace {

using namespace std::chrono_literals;

// The writer's wait is seen through try_lock_shared, which fails from the
// moment a writer waits: no sleep has to guess when the writer thread has
// got that far. A lock that lets readers overtake a waiting writer never
// refuses, and the test fails once kHangLimit has passed.
TEST(WriterPreferringLock, WaitingWriterHoldsOffNewReaders) {
  constexpr auto kHangLimit = 60s;
  WriterPreferringLock lock;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{-1}, late_reader_at{-1};

  lock.lock_shared();  // an early reader holds the lock
  ASSERT_TRUE(lock.try_lock_shared()) << "readers share the lock while no writer waits";
  lock.unlock_shared();
  std::thread writer([&] {
    lock.lock();
    writer_at = order++;
    lock.unlock();
  });
  bool reader_held_off = false;
  for (auto end = std::chrono::steady_clock::now() + kHangLimit;
       !reader_held_off && std::chrono::steady_clock::now() < end;) {
    reader_held_off = !lock.try_lock_shared();
    if (!reader_held_off) {
      lock.unlock_shared();
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(reader_held_off) << "a new reader still got in beside the waiting writer";
  // A reader that blocks from now on comes after the writer.
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_at = order++;
    lock.unlock_shared();
  });
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_at.load(), 0);
  EXPECT_EQ(late_reader_at.load(), 1);
}

}  // namespace
