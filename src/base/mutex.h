// A std::mutex with clang's thread-safety annotations, so that a clang build
// (-Wthread-safety) checks that every GUARDED_BY field is touched only under its lock.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define IONRELAY_TSA(x) __attribute__((x))
#else
#define IONRELAY_TSA(x)
#endif

#define CAPABILITY(x) IONRELAY_TSA(capability(x))
#define SCOPED_CAPABILITY IONRELAY_TSA(scoped_lockable)
#define GUARDED_BY(x) IONRELAY_TSA(guarded_by(x))
#define REQUIRES(...) IONRELAY_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) IONRELAY_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IONRELAY_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) IONRELAY_TSA(locks_excluded(__VA_ARGS__))

namespace base {

class CAPABILITY("mutex") Mutex {
public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  std::mutex& native() { return m_; }

private:
  std::mutex m_;
};

// Holds a Mutex for its scope; can wait on a condition variable while holding it.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  ~MutexLock() RELEASE() {}
  // Lets go of the mutex for a while (no guarded field may be touched meanwhile), then takes it
  // back.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Waits until pred() holds; the lock is released while waiting and held when it returns.
  template <class Pred> void wait(std::condition_variable& cv, Pred pred) { cv.wait(lock_, pred); }

private:
  std::unique_lock<std::mutex> lock_;
};

} // namespace base
