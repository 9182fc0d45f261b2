// Clang thread-safety annotations and the annotated mutex every module uses.
// On g++ the attributes expand to nothing; the clang build with -Wthread-safety checks them.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVA_TSA(x) __attribute__((x))
#else
#define ORVA_TSA(x)
#endif

#define CAPABILITY(x) ORVA_TSA(capability(x))
#define SCOPED_CAPABILITY ORVA_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVA_TSA(pt_guarded_by(x))
#define REQUIRES(...) ORVA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ORVA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRE(...) ORVA_TSA(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVA_TSA(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVA_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORVA_TSA(no_thread_safety_analysis)

namespace orva {

// Wraps std::mutex so that the analysis sees it taken and released. lock() and unlock() keep the
// standard names, which lets WaitGroup pass a Mutex straight to condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // The argument true ties the lock to the result: the mutex counts as held only where the call
  // returned true.
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds the mutex until the end of the scope, early returns and exceptions included. It keeps a
// reference, so the Mutex must outlive it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace orva
