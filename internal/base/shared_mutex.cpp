#include "internal/base/shared_mutex.h"

#include <cerrno>
#include <cstdlib>

namespace tolvane::base {

namespace {

// The lock's calls fail only on misuse (a lock not held, too many readers),
// which no caller can recover from.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr));
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  Check(pthread_rwlock_init(&rw_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::lock() { Check(pthread_rwlock_wrlock(&rw_)); }

bool SharedMutex::try_lock() {
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc);
  return true;
}

void SharedMutex::unlock() { Check(pthread_rwlock_unlock(&rw_)); }

void SharedMutex::lock_shared() { Check(pthread_rwlock_rdlock(&rw_)); }

bool SharedMutex::try_lock_shared() {
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY) return false;
  Check(rc);
  return true;
}

void SharedMutex::unlock_shared() { Check(pthread_rwlock_unlock(&rw_)); }

}  // namespace tolvane::base
