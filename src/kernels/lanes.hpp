// Vector lanes: neighbouring cells of one loop (rows, bars or windows), one per lane, each
// operation applied to all of them by one instruction. Lanes never mix: a lane takes exactly the
// operations, in the same order, that the loop's scalar form gives its cell, so lanes and scalars
// give the same bits. A formula written once as a template over its value type serves both the
// vector body of a loop and its scalar tail (blend() picks per lane, or per cell).
//
// Loops over lanes are built twice (KD_SIMD_CLONES, common/fma_clones.hpp): for AVX2 a four-lane
// operation is one instruction, for the baseline two.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// GCC notes that vectors of 32 bytes are passed to functions and returned differently with and
// without AVX. Everything here is inline, and the loops that use lanes inline it into the clone
// they are built for, so no such value crosses a call between code built for the two: the note
// concerns no call that exists. (Lanes are taken by reference: for a parameter passed by value
// GCC prints its note whatever the pragma says.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kd::kernels {

// The lanes where a comparison held (every bit set) and where it did not (no bit set).
template <class Bits>
struct LaneMask {
  Bits bits;

  friend LaneMask operator&(const LaneMask& a, const LaneMask& b) noexcept { return {a.bits & b.bits}; }
  friend LaneMask operator|(const LaneMask& a, const LaneMask& b) noexcept { return {a.bits | b.bits}; }
};

// N doubles side by side. `LaneVector{}` is +0.0 in every lane.
template <class Vec, std::size_t N>
struct LaneVector {
  static_assert(N == 2 || N == 4, "lanes of two or four doubles");
  using Bits = decltype(Vec{} > Vec{});
  using Mask = LaneMask<Bits>;

  Vec v;

  LaneVector() = default;  // `LaneVector x;` is unset, `LaneVector x{}` +0.0 in every lane
  LaneVector(const Vec& values) noexcept : v(values) {}  // NOLINT: a vector is its lanes
  // Copied and assigned as one vector: the copy the compiler makes of a struct goes through memory
  // in halves (for an array of lanes, a store of two halves then a load of the whole, which
  // stalls; in the baseline build, through general registers eight bytes at a time).
  LaneVector(const LaneVector& other) noexcept : v(other.v) {}
  LaneVector& operator=(const LaneVector& other) noexcept {
    v = other.v;
    return *this;
  }

  // N consecutive cells from p / to p, which need no particular alignment.
  static LaneVector load(const double* p) noexcept {
    LaneVector r;
    std::memcpy(&r.v, p, sizeof r.v);
    return r;
  }
  void store(double* p) const noexcept { std::memcpy(p, &v, sizeof v); }
  // x in every lane: x times 1.0 in every lane, which is x itself (-0.0 and any NaN included), and
  // which the compiler makes one broadcast, from memory where x is loaded. (Written as x - Vec{}
  // or lane by lane, it took a broadcast into half a vector and a copy into the other half.)
  static LaneVector all(double x) noexcept {
    LaneVector r;
    r.v = Vec{} + 1.0;
    r.v = r.v * x;
    return r;
  }

  double operator[](std::size_t i) const noexcept { return v[i]; }
  void set(std::size_t i, double x) noexcept { v[i] = x; }

  // Operands keep the order they are written in: of two NaNs an operation keeps its first.
  friend LaneVector operator+(const LaneVector& a, const LaneVector& b) noexcept { return {a.v + b.v}; }
  friend LaneVector operator-(const LaneVector& a, const LaneVector& b) noexcept { return {a.v - b.v}; }
  friend LaneVector operator*(const LaneVector& a, const LaneVector& b) noexcept { return {a.v * b.v}; }
  friend LaneVector operator/(const LaneVector& a, const LaneVector& b) noexcept { return {a.v / b.v}; }
  friend LaneVector operator+(const LaneVector& a, double b) noexcept { return {a.v + b}; }
  friend LaneVector operator-(const LaneVector& a, double b) noexcept { return {a.v - b}; }
  friend LaneVector operator*(const LaneVector& a, double b) noexcept { return {a.v * b}; }
  friend LaneVector operator/(const LaneVector& a, double b) noexcept { return {a.v / b}; }
  friend LaneVector operator+(double a, const LaneVector& b) noexcept { return {a + b.v}; }
  friend LaneVector operator-(double a, const LaneVector& b) noexcept { return {a - b.v}; }
  friend LaneVector operator*(double a, const LaneVector& b) noexcept { return {a * b.v}; }
  friend LaneVector operator/(double a, const LaneVector& b) noexcept { return {a / b.v}; }
  friend LaneVector operator-(const LaneVector& a) noexcept { return {-a.v}; }

  friend Mask operator<(const LaneVector& a, const LaneVector& b) noexcept { return {a.v < b.v}; }
  friend Mask operator>(const LaneVector& a, const LaneVector& b) noexcept { return {a.v > b.v}; }
  friend Mask operator<=(const LaneVector& a, const LaneVector& b) noexcept { return {a.v <= b.v}; }
  friend Mask operator>=(const LaneVector& a, const LaneVector& b) noexcept { return {a.v >= b.v}; }
  friend Mask operator==(const LaneVector& a, const LaneVector& b) noexcept { return {a.v == b.v}; }
  friend Mask operator!=(const LaneVector& a, const LaneVector& b) noexcept { return {a.v != b.v}; }
  friend Mask operator<(const LaneVector& a, double b) noexcept { return {a.v < b}; }
  friend Mask operator>(const LaneVector& a, double b) noexcept { return {a.v > b}; }
  friend Mask operator<=(const LaneVector& a, double b) noexcept { return {a.v <= b}; }
  friend Mask operator>=(const LaneVector& a, double b) noexcept { return {a.v >= b}; }
  friend Mask operator==(const LaneVector& a, double b) noexcept { return {a.v == b}; }
  friend Mask operator!=(const LaneVector& a, double b) noexcept { return {a.v != b}; }
  friend Mask operator<(double a, const LaneVector& b) noexcept { return {a < b.v}; }
  friend Mask operator>(double a, const LaneVector& b) noexcept { return {a > b.v}; }

  // a where the mask is set, b elsewhere: a blend, never a branch.
  friend LaneVector blend(const Mask& m, const LaneVector& a, const LaneVector& b) noexcept {
    return {m.bits ? a.v : b.v};
  }

  // |x| lane by lane: the sign bit cleared, as std::fabs does (NaN included).
  friend LaneVector abs(const LaneVector& a) noexcept {
    constexpr std::int64_t kMagnitude = 0x7FFF'FFFF'FFFF'FFFF;
    return {reinterpret_cast<Vec>(reinterpret_cast<Bits>(a.v) & kMagnitude)};
  }

  // std::sqrt lane by lane, with the bits the function gives: the instruction rounds as the
  // function does, and the function adds only errno for a negative argument, which nothing here
  // reads (for that errno the compiler keeps std::sqrt one value at a time).
  friend LaneVector sqrt(const LaneVector& a) noexcept {
    LaneVector r;
#if defined(__SSE2__)
    __m128d half[N / 2];
    std::memcpy(half, &a.v, sizeof a.v);
    for (std::size_t k = 0; k < N / 2; ++k) half[k] = _mm_sqrt_pd(half[k]);
    std::memcpy(&r.v, half, sizeof r.v);
#else
    for (std::size_t k = 0; k < N; ++k) r.v[k] = std::sqrt(a.v[k]);
#endif
    return r;
  }
};

// Named before they are handed to the template, which would drop the attribute of an unnamed one.
using FourDoubles = double __attribute__((vector_size(32)));
using TwoDoubles = double __attribute__((vector_size(16)));
using Lanes = LaneVector<FourDoubles, 4>;
using LanePair = LaneVector<TwoDoubles, 2>;

// The scalar forms, for formulas written once for lanes and for single cells.
inline double blend(bool c, double a, double b) noexcept { return c ? a : b; }

// One block of positions [from, to).
struct Block {
  std::size_t from, to;
};

// The consecutive blocks of at most `size` positions that cover [first, last), in order, for loops
// that make a block's values in one pass and use them in the next while they are in the first
// level of cache:
//
//   for (const auto [from, to] : kernels::blocks(first, n, kBlock)) { ... }
//
// A plain loop, not a callback: its body stays in the function it is written in, and in that
// function's clone for the newer processor.
class Blocks {
 public:
  class Iterator {
   public:
    Iterator(std::size_t from, std::size_t last, std::size_t size) noexcept
        : from_(from), last_(last), size_(size) {}
    Block operator*() const noexcept { return {from_, last_ - from_ > size_ ? from_ + size_ : last_}; }
    Iterator& operator++() noexcept {
      from_ += size_;
      return *this;
    }
    bool operator!=(std::default_sentinel_t) const noexcept { return from_ < last_; }

   private:
    std::size_t from_, last_, size_;
  };

  Blocks(std::size_t first, std::size_t last, std::size_t size) noexcept
      : first_(first), last_(last), size_(size) {}
  Iterator begin() const noexcept { return {first_, last_, size_}; }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  std::size_t first_, last_, size_;
};

inline Blocks blocks(std::size_t first, std::size_t last, std::size_t size) noexcept {
  return {first, last, size};
}

}  // namespace kd::kernels
