#pragma once
// A reader-writer lock that does not let a stream of readers starve a writer.

#include <pthread.h>

namespace store {

// A reader-writer lock in which a waiting writer holds off readers that
// arrive after it. Meets the BasicLockable and SharedLockable requirements,
// so std::lock_guard and std::shared_lock work with it.
class WriterPreferringLock {
 public:
  WriterPreferringLock();
  ~WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  // Takes a shared hold at once, or returns false without waiting where
  // lock_shared would wait: while a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rwlock_;
};

}  // namespace store
