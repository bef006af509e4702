/*
 * Keeps the lock-order rules of telemetry/locks.hpp and the worker's hold on its files. With
 * KESTOVA_LOCK_ORDER_CHECKS each thread keeps a bit per kind of lock it holds; before_wait and
 * before_try look at those bits and end the process on a broken order, while taken and released
 * set and clear them. The hold defers its mutex so that every lock and unlock passes through these
 * checks.
 */
#include "telemetry/locks.hpp"

#if KESTOVA_LOCK_ORDER_CHECKS
#include <cstdio>
#include <cstdlib>
#endif

namespace kd::telemetry {

#if KESTOVA_LOCK_ORDER_CHECKS
namespace lock_order {
namespace {

// The locks this thread holds, one bit per kind (a thread holds at most one of each).
thread_local unsigned t_held = 0;

// Lock's values 0, 1 and 2 give the bits 1, 2 and 4.
unsigned bit(Lock lock) { return 1u << static_cast<unsigned>(lock); }

const char* name(Lock lock) {
  switch (lock) {
    case Lock::FileLock:
      return "the file lock";
    case Lock::WorkerFiles:
      return "the worker's files";
    case Lock::Member:
      return "a member of the handle";
  }
  return "?";
}

[[noreturn]] void broken(const char* what, Lock lock) {
  std::fprintf(stderr, "kestova_daviv: telemetry lock order broken: %s %s while holding", what, name(lock));
  for (const Lock held : {Lock::FileLock, Lock::WorkerFiles, Lock::Member}) {
    if ((t_held & bit(held)) != 0) std::fprintf(stderr, " [%s]", name(held));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

// With WorkerFiles (bit 2) the mask is ~1: holding the file lock (1) passes, while holding the
// worker's files (2) or a member (4) ends the process.
void before_wait(Lock lock) noexcept {
  // Only locks earlier than this one may be held: no bit at or above its own.
  if ((t_held & ~(bit(lock) - 1)) != 0) broken("waiting for", lock);
}

void before_try(Lock lock) noexcept {
  if ((t_held & bit(Lock::Member)) != 0) broken("trying", lock);
}

void taken(Lock lock) noexcept { t_held |= bit(lock); }

void released(Lock lock) noexcept { t_held &= ~bit(lock); }

}  // namespace lock_order
#endif

// Deferred, so that take_back checks the order before the mutex is locked.
WorkerFiles::Hold::Hold(WorkerFiles& files) : files_(files), lock_(files.mutex_, std::defer_lock) {
  take_back();
}

WorkerFiles::Hold::~Hold() {
  // Between let_go() and take_back() the mutex is not owned, and unlocking it again would throw.
  if (lock_.owns_lock()) let_go();
}

void WorkerFiles::Hold::let_go() noexcept {
  lock_.unlock();
  lock_order::released(lock_order::Lock::WorkerFiles);
}

void WorkerFiles::Hold::take_back() {
  lock_order::before_wait(lock_order::Lock::WorkerFiles);
  lock_.lock();
  lock_order::taken(lock_order::Lock::WorkerFiles);
}

void WorkerFiles::close() {
  lock_order::before_wait(lock_order::Lock::WorkerFiles);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Declared after the guard, so the bit is cleared before the mutex is unlocked.
  const lock_order::Held held(lock_order::Lock::WorkerFiles);
  closed_ = true;
}

}  // namespace kd::telemetry
