#include "writer_preferring_lock.hpp"

namespace store {

WriterPreferringLock::WriterPreferringLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default (and PTHREAD_RWLOCK_PREFER_WRITER_NP, which behaves the
  // same) lets new readers overtake a waiting writer; this kind does not.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rwlock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringLock::~WriterPreferringLock() { pthread_rwlock_destroy(&rwlock_); }

void WriterPreferringLock::lock() { pthread_rwlock_wrlock(&rwlock_); }
void WriterPreferringLock::unlock() { pthread_rwlock_unlock(&rwlock_); }
void WriterPreferringLock::lock_shared() { pthread_rwlock_rdlock(&rwlock_); }
bool WriterPreferringLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rwlock_) == 0; }
void WriterPreferringLock::unlock_shared() { pthread_rwlock_unlock(&rwlock_); }

}  // namespace store
