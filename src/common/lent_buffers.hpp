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

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>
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

// An element made from Unfilled is left uninitialised: for arrays whose every cell is written
// before it is read, so a large result is not written twice (see unfilled_values).
struct Unfilled {};

template <class T>
struct LentAllocator {
  using value_type = T;

  LentAllocator() noexcept = default;
  template <class U>
  LentAllocator(const LentAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p, Unfilled) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }

  T* allocate(std::size_t n) {
    if (BufferLender* lender = current_lender();
        lender != nullptr && n > 0 && n <= std::numeric_limits<std::size_t>::max() / sizeof(T)) {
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

// Counts positions, yielding Unfilled at each: the range a vector is built from to hold n
// uninitialised cells.
class UnfilledRange {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Unfilled;
  using difference_type = std::ptrdiff_t;
  using pointer = const Unfilled*;
  using reference = Unfilled;

  UnfilledRange() noexcept = default;
  explicit UnfilledRange(std::size_t i) noexcept : i_(static_cast<difference_type>(i)) {}
  Unfilled operator*() const noexcept { return {}; }
  Unfilled operator[](difference_type) const noexcept { return {}; }
  UnfilledRange& operator++() noexcept {
    ++i_;
    return *this;
  }
  UnfilledRange operator++(int) noexcept {
    UnfilledRange r = *this;
    ++i_;
    return r;
  }
  UnfilledRange& operator--() noexcept {
    --i_;
    return *this;
  }
  UnfilledRange operator--(int) noexcept {
    UnfilledRange r = *this;
    --i_;
    return r;
  }
  UnfilledRange& operator+=(difference_type d) noexcept {
    i_ += d;
    return *this;
  }
  UnfilledRange& operator-=(difference_type d) noexcept {
    i_ -= d;
    return *this;
  }
  friend UnfilledRange operator+(UnfilledRange a, difference_type d) noexcept { return a += d; }
  friend UnfilledRange operator+(difference_type d, UnfilledRange a) noexcept { return a += d; }
  friend UnfilledRange operator-(UnfilledRange a, difference_type d) noexcept { return a -= d; }
  friend difference_type operator-(UnfilledRange a, UnfilledRange b) noexcept { return a.i_ - b.i_; }
  friend auto operator<=>(UnfilledRange a, UnfilledRange b) noexcept = default;

 private:
  difference_type i_ = 0;
};

// A result array of n cells left uninitialised: the caller writes every one of them.
template <class Values>
Values unfilled_values(std::size_t n) {
  return Values(UnfilledRange(0), UnfilledRange(n));
}

}  // namespace kd
