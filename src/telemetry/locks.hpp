// The locks of a telemetry handle and the order a thread may take them in.
//
// Three kinds, earliest first: the cross-process file lock on `telemetry.lock`, the worker's hold
// on the handle's files (WorkerFiles), and the lock of one member of the handle (Guarded: the
// registries, the context, the counts in memory). A thread waits for a lock only while every lock
// it holds comes earlier; it may try one without waiting out of that order (the worker tries the
// file lock while it holds its files, and lets go of them when it has to wait). A member's lock is
// a leaf: while a thread holds one it takes no other lock, not even by trying. So no two threads
// ever wait for each other, and the session's end, which waits for the worker's files, never waits
// for another process.
//
// Builds with KESTOVA_LOCK_ORDER_CHECKS (the sanitizer and debug builds) check this order at every
// lock and end the process, naming the locks, where it is broken; other builds compile the checks
// away.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace kd::telemetry {

namespace lock_order {

enum class Lock : std::uint8_t { FileLock = 0, WorkerFiles = 1, Member = 2 };

#if KESTOVA_LOCK_ORDER_CHECKS
inline constexpr bool kChecked = true;
// Before this thread waits for `lock`: every lock it holds must come earlier.
void before_wait(Lock lock) noexcept;
// Before this thread tries `lock` without waiting: it must hold no member's lock.
void before_try(Lock lock) noexcept;
// This thread took `lock` (a WorkerFiles or a Member), or let go of it.
void taken(Lock lock) noexcept;
void released(Lock lock) noexcept;
#else
inline constexpr bool kChecked = false;
inline void before_wait(Lock) noexcept {}
inline void before_try(Lock) noexcept {}
inline void taken(Lock) noexcept {}
inline void released(Lock) noexcept {}
#endif

// This thread holds `lock` from construction to destruction.
class Held {
 public:
  explicit Held(Lock lock) noexcept : lock_(lock) { taken(lock_); }
  ~Held() { released(lock_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  [[maybe_unused]] Lock lock_;
};

}  // namespace lock_order

// In the child of a fork. A lock held at the fork belongs to a thread the child does not have: it
// would never be released, so it is made anew. A free one is taken and let go instead, which also
// orders the child after its last holder (the thread sanitizer sees no such order in the fork
// itself, and would take the new lock for a write racing with that holder). Returns whether it was
// held.
inline bool renew_if_held_at_fork(std::mutex& mutex) noexcept {
  if (mutex.try_lock()) {
    mutex.unlock();
    return false;
  }
  new (&mutex) std::mutex();
  return true;
}

// A value behind a mutex of its own that remembers a holder that failed: an exception leaving while
// the lock is held marks the value, and every later holder leaves it alone. Its lock is a member's
// lock in the order above.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) with the lock held and returns true; returns false without running f when a
  // holder failed before. An exception from f marks the value and goes on to the caller.
  template <class F>
  bool with(F&& f) {
    return hold(std::forward<F>(f), value_);
  }
  // The same with the value read only (a reader that fails marks it too).
  template <class F>
  bool read(F&& f) const {
    return hold(std::forward<F>(f), static_cast<const T&>(value_));
  }

  // Whether a holder failed; readable without the lock (the mark is never taken back).
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // In the child of a fork. The value a lock held at the fork guarded may be half changed: it is
  // treated like one whose holder failed. Returns whether the value is usable.
  bool reset_in_forked_child() noexcept {
    if (!renew_if_held_at_fork(mutex_)) return !failed();
    failed_.store(true);
    return false;
  }

 private:
  template <class F, class V>
  bool hold(F&& f, V& value) const {
    lock_order::before_wait(lock_order::Lock::Member);
    std::lock_guard<std::mutex> lock(mutex_);
    const lock_order::Held held(lock_order::Lock::Member);
    if (failed()) return false;
    try {
      std::forward<F>(f)(value);
    } catch (...) {
      failed_.store(true, std::memory_order_release);
      throw;
    }
    return true;
  }

  mutable std::mutex mutex_;
  mutable std::atomic<bool> failed_{false};
  T value_{};
};

// The worker's hold on the handle's files. The worker holds it while it works on files and lets go
// of it around each request and each wait for the file lock. The session's end closes it: it waits
// for a step of the worker in progress, and the worker touches no file afterwards (the
// interpreter's exit, which follows, does not wait for the worker, and a write cut off halfway would
// leave its temporary file in `auth` for good).
class WorkerFiles {
 public:
  WorkerFiles() = default;
  WorkerFiles(const WorkerFiles&) = delete;
  WorkerFiles& operator=(const WorkerFiles&) = delete;

  // Held from construction (waiting for a step of the session's end) to destruction, except
  // between let_go() and take_back().
  class Hold {
   public:
    explicit Hold(WorkerFiles& files);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whether the session's end closed the files: nothing more is done with them. Read with the
    // hold taken.
    bool ended() const noexcept { return files_.closed_; }
    void let_go() noexcept;
    void take_back();

   private:
    WorkerFiles& files_;
    std::unique_lock<std::mutex> lock_;
  };

  // The session's end: waits for a step in progress; no step begins afterwards.
  void close();

  // In the child of a fork: the worker is the parent's, and it may have held this at the fork.
  void reset_in_forked_child() noexcept { (void)renew_if_held_at_fork(mutex_); }

 private:
  std::mutex mutex_;
  bool closed_ = false;  // read and written with mutex_ held
};

// Lets go of a hold for its own lifetime and takes it back; with none, does nothing.
class Unlocked {
 public:
  explicit Unlocked(WorkerFiles::Hold* held) : held_(held) {
    if (held_ != nullptr) held_->let_go();
  }
  ~Unlocked() {
    if (held_ != nullptr) held_->take_back();
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  WorkerFiles::Hold* held_;
};

}  // namespace kd::telemetry
