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

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace kd::kernels {

using Series = std::vector<double>;

// The quiet NaN (bits 0x7FF8000000000000) that fills every cell a computation does not write.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A series of n quiet NaN cells.
Series nan_series(std::size_t n);

// Simple moving average: one running sum from +0.0, oldest value first, no compensation, so a
// NaN poisons every later output.
Series sma_series(std::span<const double> x, std::size_t w);

// Exponential moving average seeded with the mean of the first w values; alpha = 2 / (w + 1),
// updated with one fused multiply-add per step. w = 1 copies the input.
Series ema_series(std::span<const double> x, std::size_t w);

// Wilder's smoothing: seeded with the mean of the first w values (sum from -0.0), then
// (previous * (w - 1) + value) / w, each operation rounded.
Series rma_series(std::span<const double> x, std::size_t w);

// Linearly weighted moving average (oldest weight 1, newest weight w), each window summed anew.
Series wma_series(std::span<const double> x, std::size_t w);

// x[i] - x[i - k].
Series diff_series(std::span<const double> x, std::size_t k);

// Rolling sum with the two compensations of pandas' rolling sum; NaN cells are skipped, a window
// is written when it holds at least max(min_periods, 1) numbers, and a window of equal values
// gives exactly count * value.
Series rolling_sum(std::span<const double> x, std::size_t w, std::size_t min_periods);

// Rolling population variance (divisor w) from sums shifted by a reference value, recomputed
// from scratch when cancellation threatens and at least every 32 * w steps.
Series rolling_variance(std::span<const double> x, std::size_t w);

// Rolling largest / smallest number of the window, written when the window holds at least
// max(min_periods, 1) numbers. On equal values the later position is kept (this decides the sign
// of a zero result). Amortised O(n) whatever the data.
Series rolling_max(std::span<const double> x, std::size_t w, std::size_t min_periods);
Series rolling_min(std::span<const double> x, std::size_t w, std::size_t min_periods);

// Distance from position i back to the window's largest (is_max) or smallest value, as a float,
// written only for windows of w numbers; the later position wins on ties. Amortised O(n).
Series rolling_arg_extreme(std::span<const double> x, std::size_t w, bool is_max);

// True range; none for fewer than 2 rows. Position 0 is NaN; a NaN previous close gives
// high - low. The three series must have one length.
std::optional<Series> true_range_series(std::span<const double> high, std::span<const double> low,
                                        std::span<const double> close);

// Position of the first number (not NaN) of x, or x.size() when there is none.
std::size_t first_number(std::span<const double> x);

// Applies a kernel to x from its first number: the kernel runs over x[k..n) with k the first
// position holding a number, its output fills positions k..n-1 and earlier positions stay NaN.
// A series that is NaN throughout stays NaN.
template <class Kernel>
Series from_first_number(std::span<const double> x, Kernel&& kernel) {
  const std::size_t k = first_number(x);
  Series out = nan_series(x.size());
  if (k == x.size()) return out;
  Series tail = kernel(x.subspan(k));
  for (std::size_t i = 0; i < tail.size() && k + i < out.size(); ++i) out[k + i] = tail[i];
  return out;
}

}  // namespace kd::kernels
