// Statistics indicators. The mean absolute deviation sums each window anew, oldest first, so a
// value depends only on its own window (kernels::window_mean_deviation).
#include "ta/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels/kernels.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"

namespace kd::ta {

std::optional<Series> mad_series(std::span<const double> close, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length || length == 0) return std::nullopt;
  Series out = kernels::unfilled_series(n);
  Series mean = kernels::unfilled_series(n);
  kernels::window_mean_deviation(close, length, -0.0, mean.data(), out.data());
  kernels::nan_prefix(out, length - 1);
  // A window holding a NaN has no deviation: it keeps the quiet NaN, whatever NaN it held. Most
  // series hold none, and a vector test for one costs a fraction of the walk that looks where.
  if (!kernels::extremes_detail::holds_nan(close.data(), n)) return out;
  std::size_t dirty_until = 0;  // windows ending before this hold a NaN
  for (std::size_t i = 0; i < n; ++i) {
    if (close[i] != close[i]) dirty_until = i + length;
    if (i + 1 >= length && i < dirty_until) out[i] = kernels::kNaN;
  }
  return out;
}

namespace {

template <class Test>
std::optional<IntValues> direction_flags(std::span<const double> close, std::size_t length, Test test) {
  const std::size_t n = close.size();
  if (n < length || length == 0) return std::nullopt;
  // Int64 flags have no NaN: rows without a difference, and NaN differences, are 0.
  IntValues out = unfilled_values<IntValues>(n);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length), 0);
  for (std::size_t i = length; i < n; ++i) {
    const double diff = close[i] - close[i - length];
    out[i] = test(diff) ? 1 : 0;
  }
  return out;
}

}  // namespace

std::optional<IntValues> decreasing_flags(std::span<const double> close, std::size_t length) {
  return direction_flags(close, length, [](double d) { return d < 0.0; });
}

std::optional<IntValues> increasing_flags(std::span<const double> close, std::size_t length) {
  return direction_flags(close, length, [](double d) { return d > 0.0; });
}

}  // namespace kd::ta

// ---- compute functions: parameters in dispatch order, the routine, the builder ---------------

namespace kd::ta {

TaOutcome compute_mad(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = mad_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return mad_result(*length, std::move(*v));
}

TaOutcome compute_decreasing(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = decreasing_flags(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return decreasing_result(*length, std::move(*v));
}

TaOutcome compute_increasing(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = increasing_flags(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return increasing_result(*length, std::move(*v));
}

}  // namespace kd::ta
