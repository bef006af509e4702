// Result arrays written straight into storage the caller lends for one call.
//
// A large result column used to be built in an engine vector and then copied into the object
// handed back to the caller: two allocations of the whole column, a copy, and (with the C
// library's heap giving the freed block back to the system) fresh pages to fault in on every call.
// Instead, the caller may install a lender for the call on its thread; the engine's result arrays
// (Series, FlagSeries) ask it first for storage of their exact size and fall back to the heap.
// The caller then finds a result's storage among the blocks it lent and hands that block over
// without a copy. Engines never see who lends: they only use the allocator below.
//
// Rule that keeps this sound: every array that may hold lent storage is destroyed while the
// lender is still installed on the same thread (LenderScope outlives the engine's outcome), so a
// lent block always goes back to its lender and never to the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace kd {

class BufferLender {
 public:
  virtual ~BufferLender() = default;
  // Storage for exactly `bytes` bytes, aligned for double, or nullptr when none is free.
  virtual void* lend(std::size_t bytes) noexcept = 0;
  // True when `p` is a block this lender lent (it is free again); false for any other pointer.
  virtual bool take_back(void* p) noexcept = 0;
};

// The lender installed on this thread, or nullptr.
BufferLender* current_lender() noexcept;

// Installs a lender on this thread for its lifetime; restores the previous one when destroyed.
class LenderScope {
 public:
  explicit LenderScope(BufferLender* lender) noexcept;
  ~LenderScope();
  LenderScope(const LenderScope&) = delete;
  LenderScope& operator=(const LenderScope&) = delete;

 private:
  BufferLender* previous_;
};

template <class T>
struct LentAllocator {
  using value_type = T;

  LentAllocator() noexcept = default;
  template <class U>
  LentAllocator(const LentAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (BufferLender* lender = current_lender(); lender != nullptr && n > 0 &&
                                                 n <= std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      if (void* p = lender->lend(n * sizeof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>{}.allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (BufferLender* lender = current_lender(); lender != nullptr && lender->take_back(p)) return;
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const LentAllocator&, const LentAllocator<U>&) noexcept {
    return true;
  }
};

// The two kinds of result arrays: float64 values and int64 0/1 flags.
using FloatValues = std::vector<double, LentAllocator<double>>;
using IntValues = std::vector<std::int64_t, LentAllocator<std::int64_t>>;

}  // namespace kd
