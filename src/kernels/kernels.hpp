// Series kernels: the numeric primitives every indicator is built from.
//
// Every kernel borrows a read-only series and returns a new series of the same length, first
// filled with the quiet NaN; only the positions it can compute are written. The order of every
// addition, where a fused multiply-add is used (the EMA update only) and the thresholds of the
// variance recomputation decide the last bits of the results, so they are part of the contract
// and must not be "simplified".
//
// Windows and steps are unsigned counts. For every windowed kernel a window of 0 or longer than
// the series writes nothing, and a window equal to the length writes only the last position.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/lent_buffers.hpp"

namespace kd::kernels {

using Series = FloatValues;  // may live in storage lent by the caller (common/lent_buffers.hpp)

// The quiet NaN (bits 0x7FF8000000000000) that fills every cell a computation does not write.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A series of n quiet NaN cells.
Series nan_series(std::size_t n);
// A series of n cells holding `value`, for working arrays; large ones are asked for huge pages
// (common/huge_pages.hpp), as nan_series's are.
Series filled_series(std::size_t n, double value);
// A series of n cells left unwritten (with the same hint), for a kernel that writes every cell
// itself, the quiet NaN into each cell it does not compute: a large result is written once.
Series unfilled_series(std::size_t n);
// Writes the quiet NaN into the first min(k, size) cells.
void nan_prefix(Series& out, std::size_t k) noexcept;
// n zero int64 cells (the 0/1 flag columns), with the same hint for large ones.
IntValues zero_flags(std::size_t n);

// Simple moving average: one running sum from +0.0, oldest value first, no compensation, so a
// NaN poisons every later output.
Series sma_series(std::span<const double> x, std::size_t w);

// Exponential moving average seeded with the mean of the first w values; alpha = 2 / (w + 1),
// updated with one fused multiply-add per step. w = 1 copies the input.
Series ema_series(std::span<const double> x, std::size_t w);

// Wilder's smoothing: seeded with the mean of the first w values (sum from -0.0), then
// (previous * (w - 1) + value) / w, each operation rounded.
Series rma_series(std::span<const double> x, std::size_t w);

// ema_series one value at a time, for loops that run several averages side by side: next(x[i])
// gives ema_series(x, w)[i] by the same operations in the same order (w = 1 copies the value).
// Define the calling loop with KD_FMA_CLONES (common/fma_clones.hpp) so that its update uses
// the processor's fused multiply-add where there is one.
class EmaStream {
 public:
  explicit EmaStream(std::size_t w) noexcept
      : w_(w), wf_(static_cast<double>(w)), alpha_(2.0 / (wf_ + 1.0)) {}
  double next(double x) noexcept {
    if (w_ <= 1) return w_ == 1 ? x : kNaN;
    if (seen_ < w_) {
      s_ = s_ + x;
      if (++seen_ < w_) return kNaN;
      a_ = s_ / wf_;
      return a_;
    }
    return update(x);
  }
  // True once the seed is written: from then on next() is update().
  bool seeded() const noexcept { return w_ <= 1 || seen_ == w_; }
  // The step after the seed (w >= 2), for the steady-state loop of a caller.
  double update(double x) noexcept {
    a_ = std::fma(x - a_, alpha_, a_);
    return a_;
  }

 private:
  std::size_t w_;
  std::size_t seen_ = 0;
  double wf_, alpha_;
  double s_ = 0.0, a_ = 0.0;
};

// EmaStream from the first number of the stream on: the values of
// from_first_number(x, [w](auto s) { return ema_series(s, w); }).
class EmaFromFirstNumber {
 public:
  explicit EmaFromFirstNumber(std::size_t w) noexcept : ema_(w) {}
  double next(double x) noexcept {
    if (!started_) {
      if (x != x) return kNaN;
      started_ = true;
    }
    return ema_.next(x);
  }
  bool seeded() const noexcept { return started_ && ema_.seeded(); }
  double update(double x) noexcept { return ema_.update(x); }

 private:
  EmaStream ema_;
  bool started_ = false;
};

// Linearly weighted moving average (oldest weight 1, newest weight w), each window summed anew.
Series wma_series(std::span<const double> x, std::size_t w);

// The sums of every window of w values, each summed anew from its oldest value: for t in
// [w - 1, n), plain[t] = (((start + v[t + 1 - w]) + v[t + 2 - w]) + ...) + v[t] and weighted[t]
// the same with the value at offset k of the window multiplied by k + 1 first (oldest weight 1).
// Cells before w - 1 are not written; a null output is not computed. Several windows are summed
// at once, each by exactly the operations above.
void window_sums(std::span<const double> v, std::size_t w, double start, double* plain, double* weighted);
// window_sums with the value at offset k of each window of weights.size() values multiplied by
// weights[k] (the product rounded, then added); `plain` may be null, `weighted` may not.
void window_dot(std::span<const double> v, std::span<const double> weights, double start, double* plain,
                double* weighted);

// The mean and the mean absolute deviation of every window of w values, each window summed anew
// from its oldest value: for t in [w - 1, n), mean[t] = (((start + v[t + 1 - w]) + ...) + v[t]) / w
// and mad[t] = (((start + |v[t + 1 - w] - mean[t]|) + ...) + |v[t] - mean[t]|) / w. Cells before
// w - 1 are not written. Several windows are summed at once, each by exactly these operations.
void window_mean_deviation(std::span<const double> v, std::size_t w, double start, double* mean, double* mad);

// x[i] - x[i - k].
Series diff_series(std::span<const double> x, std::size_t k);

// Rolling sum with the two compensations of pandas' rolling sum; NaN cells are skipped, a window
// is written when it holds at least max(min_periods, 1) numbers, and a window of equal values
// gives exactly count * value.
Series rolling_sum(std::span<const double> x, std::size_t w, std::size_t min_periods);

// rolling_sum's cells handed to put(i, value) in order of i instead of stored, for loops that
// use each sum as it is made: value is the cell rolling_sum writes, the quiet NaN included.
// Requires 1 <= w <= x.size().
template <class Put>
inline void rolling_sum_each(std::span<const double> x, std::size_t w, std::size_t min_periods, Put&& put) {
  const std::size_t n = x.size();
  const std::size_t m = min_periods > 1 ? min_periods : 1;
  double s = 0.0, c_add = 0.0, c_rem = 0.0;
  std::size_t count = 0, run = 0;
  double prev = kNaN;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= w && !std::isnan(x[i - w])) {
      --count;
      const double y = (-x[i - w]) - c_rem;
      const double t = s + y;
      c_rem = (t - s) - y;
      s = t;
    }
    if (!std::isnan(x[i])) {
      ++count;
      const double y = x[i] - c_add;
      const double t = s + y;
      c_add = (t - s) - y;
      s = t;
      run = (x[i] == prev) ? run + 1 : 1;
      prev = x[i];
    }
    double v = kNaN;
    if (count >= m) v = run >= count ? static_cast<double>(count) * prev : s;
    put(i, v);
  }
}

// Rolling population variance (divisor w) from sums shifted by a reference value, recomputed
// from scratch when cancellation threatens and at least every 32 * w steps.
Series rolling_variance(std::span<const double> x, std::size_t w);

// rolling_variance's windows a block of positions at a time, for loops that use each variance as
// it is made rather than keep a whole series of them. Each call continues where the previous one
// stopped, starting at position w - 1, by the same operations, in the same order and with the same
// recomputations as rolling_variance. Requires 1 <= w <= x.size(); asking past the end of x is a
// fault of the caller.
class VarianceWindows {
 public:
  VarianceWindows(std::span<const double> x, std::size_t w) noexcept;
  // The variances of the next `count` windows.
  void variances(std::size_t count, double* var) noexcept;
  // Their square roots (std::sqrt of each variance).
  void deviations(std::size_t count, double* dev) noexcept;
  // Their square roots, and the running sums sma_series divides by w at the same positions.
  void deviations_and_sums(std::size_t count, double* dev, double* sums) noexcept;

 private:
  template <bool Root, bool Sums>
  void run(std::size_t count, double* out, double* sums) noexcept;

  std::span<const double> x_;
  std::size_t w_, i_;
  double f_, K_, S1_ = 0.0, S2_ = 0.0, sum_ = 0.0;
  std::int64_t refresh_, counter_;
};

// Rolling largest / smallest number of the window, written when the window holds at least
// max(min_periods, 1) numbers. On equal values the later position is kept (this decides the sign
// of a zero result). O(n) whatever the data and the window.
Series rolling_max(std::span<const double> x, std::size_t w, std::size_t min_periods);
Series rolling_min(std::span<const double> x, std::size_t w, std::size_t min_periods);

// The middle of the window's range, (smallest low + largest high) / 2 over each window of w rows
// (midprice, and the lines of ichimoku): the quiet NaN before the first full window and where
// either extreme is NaN. None when a series is shorter than w.
std::optional<Series> midprice_series(std::span<const double> high, std::span<const double> low,
                                      std::size_t w);

// The least-squares line of each window of w values read at its newest point (linreg, and the
// momentum of the squeezes): sums of y and of x * y (x = 1..w) of every window summed anew from
// -0.0. None when w is 0 or longer than the series.
std::optional<Series> linreg_series(std::span<const double> x, std::size_t w);

// True range; none for fewer than 2 rows. Position 0 is NaN; a NaN previous close gives
// high - low. The three series must have one length.
std::optional<Series> true_range_series(std::span<const double> high, std::span<const double> low,
                                        std::span<const double> close);

// c ? a : b by masking the bits, for loops whose condition comes at random: the compiler keeps
// a conditional expression as a branch, which such data mispredicts half the time.
inline double select_bits(bool c, double a, double b) noexcept {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                               (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// a when a > b, else b; a when a < b, else b: NaN and ties select b, so the later of two equal
// values wins when it is passed second.
inline double greater_of(double a, double b) noexcept { return a > b ? a : b; }
inline double smaller_of(double a, double b) noexcept { return a < b ? a : b; }

// The true range of bar t >= 1, as true_range_series writes it; for loops that fuse it in.
inline double true_range_at(std::span<const double> high, std::span<const double> low,
                            std::span<const double> close, std::size_t t) noexcept {
  const double a = std::fabs(close[t - 1] - low[t]);
  const double c = std::fabs(close[t - 1] - high[t]);
  const double d = high[t] - low[t];
  return greater_of(a, greater_of(c, d));
}

// Position of the first number (not NaN) of x, or x.size() when there is none.
std::size_t first_number(std::span<const double> x);

// Applies a kernel to x from its first number: the kernel runs over x[k..n) with k the first
// position holding a number, its output fills positions k..n-1 and earlier positions stay NaN.
// A series that is NaN throughout stays NaN.
template <class Kernel>
Series from_first_number(std::span<const double> x, Kernel&& kernel) {
  const std::size_t k = first_number(x);
  if (k == x.size()) return nan_series(x.size());
  Series tail = kernel(x.subspan(k));
  // A series that starts with a number is the kernel's own output: no copy to make.
  if (k == 0 && tail.size() == x.size()) return tail;
  Series out = nan_series(x.size());
  for (std::size_t i = 0; i < tail.size() && k + i < out.size(); ++i) out[k + i] = tail[i];
  return out;
}

}  // namespace kd::kernels
