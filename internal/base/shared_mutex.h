// A lock that many readers share and one writer holds alone, where a waiting
// writer goes first: once a writer waits, new readers wait behind it. The
// standard library's shared mutex lets readers in while any reader holds it,
// so a few readers whose holds overlap (agents paging through tickets, say)
// could keep every writer out for as long as they keep reading.
#pragma once

#include <pthread.h>

namespace tolvane::base {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // A thread must not take the shared lock again while it holds it: a
  // writer waiting between the two holds would wait for the first forever.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace tolvane::base
