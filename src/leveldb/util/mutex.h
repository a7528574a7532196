// Mutexes the thread-safety analysis understands: thin wrappers of std::mutex and
// std::shared_mutex whose operations carry the annotations of util/thread_annotations.h, and
// the scoped locks over them. Behaviour and cost are those of the standard types.
//
//   util::SharedMutex mu;
//   { util::ReaderLock l(mu); ... }  // shared
//   { util::WriterLock l(mu); ... }  // exclusive
//
// `CondVar` is a condition variable for a Mutex the caller holds:
//
//   { util::MutexLock l(mu); while (!ready) cv.Wait(mu); }
//   { util::MutexLock l(mu); ready = true; } cv.NotifyAll();
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "leveldb/util/thread_annotations.h"

namespace leveldb::util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For std::condition_variable_any and other code that needs the standard type.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// A condition variable for Mutex. Wait is called with the mutex held, releases it while it
// sleeps and holds it again when it returns (also on a spurious wake-up: callers wait in a loop
// over their condition).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.native(), std::adopt_lock);
    cv_.wait(l);
    l.release();  // the caller's lock owns the mutex again
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Holds a Mutex for the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~MutexLock() RELEASE() { m_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds the exclusive side of a SharedMutex for the scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~WriterLock() RELEASE() { m_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds the shared side of a SharedMutex for the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.LockShared(); }
  ~ReaderLock() RELEASE() { m_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace leveldb::util
