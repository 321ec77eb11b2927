#include "writer_preferring_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(WriterPreferringLock, WaitingWriterHoldsOffNewReaders) {
  WriterPreferringLock lock;
  std::atomic<int> order{0};
  std::atomic<int> writer_at{-1}, late_reader_at{-1};

  lock.lock_shared();  // an early reader holds the lock
  std::thread writer([&] {
    lock.lock();
    writer_at = order++;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is now waiting
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_at = order++;
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A reader-preferring lock would have let the late reader in by now.
  EXPECT_EQ(late_reader_at.load(), -1);
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_at.load(), 0);
  EXPECT_EQ(late_reader_at.load(), 1);
}

}  // namespace
