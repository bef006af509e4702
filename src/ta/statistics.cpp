// The statistics group: pivot points, mean absolute deviation, variance, the price averages
// (hl2, hlc3, ohlc4), midprice and the direction flags. Each indicator's routine, its compute
// function (the checked call to the routine to the result) and the names of its result are here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "kernels/kernels.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/dispatch.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

using kernels::kNaN;
using kernels::nan_series;

// Fibonacci retracement ratios used by the fibonacci pivot levels.
constexpr double kFibNear = 0.382;
constexpr double kFibFar = 0.618;
// Range factor of the camarilla levels (Nick Scott's camarilla equation: 1.1 x range, divided by
// 12 and 6 or multiplied by 1/4 and 1/2).
constexpr double kCamarillaFactor = 1.1;

enum Level { P, S1, S2, S3, S4, R1, R2, R3, R4, kLevelCount };

void require_same_length(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes) {
    if (s != n) throw InternalFault("price levels over columns of different lengths");
  }
}

// ---- price averages: per row, no warm-up; a NaN in a row gives NaN there ----------------------

KD_ROUTINE Series hl2_series(std::span<const double> high, std::span<const double> low) {
  require_same_length(high.size(), {low.size()});
  Series out = kernels::unfilled_series(high.size());  // every cell is written
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (high[i] + low[i]) * 0.5;
  return out;
}

KD_ROUTINE Series hlc3_series(std::span<const double> high, std::span<const double> low,
                              std::span<const double> close) {
  require_same_length(high.size(), {low.size(), close.size()});
  Series out = kernels::unfilled_series(high.size());  // every cell is written
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = ((high[i] + low[i]) + close[i]) / 3.0;
  return out;
}

KD_ROUTINE Series ohlc4_series(std::span<const double> open, std::span<const double> high,
                               std::span<const double> low, std::span<const double> close) {
  require_same_length(high.size(), {open.size(), low.size(), close.size()});
  Series out = kernels::unfilled_series(high.size());  // every cell is written
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (((high[i] + low[i]) + close[i]) + open[i]) * 0.25;
  return out;
}

// ---- pivots: nine levels per row (one period), in the order P, S1, S2, S3, S4, R1, R2, R3, R4;
// `method` is the position of the method among the row's choices (0 traditional ... 5 camarilla).

KD_ROUTINE std::vector<Series> pivot_levels(std::span<const double> open, std::span<const double> high,
                                            std::span<const double> low, std::span<const double> close,
                                            std::uint8_t method) {
  const std::size_t n = close.size();
  require_same_length(n, {open.size(), high.size(), low.size()});
  if (method > 5) throw InternalFault("unknown pivot method code");
  // Each level made by nan_series itself (copies of one would not carry its huge-page hint).
  std::vector<Series> lv;
  lv.reserve(kLevelCount);
  for (std::size_t k = 0; k < kLevelCount; ++k) lv.push_back(nan_series(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double H = high[i], L = low[i], C = close[i];
    const double R = H - L;
    double l[kLevelCount];
    for (double& v : l) v = kNaN;
    switch (method) {
      case 0: {  // traditional
        const double p = ((H + L) + C) / 3.0;
        l[P] = p;
        l[S1] = p * 2.0 - H;
        l[S2] = p - R;
        l[S3] = p * 2.0 - (H * 2.0 - L);
        l[S4] = p * 3.0 - (H * 3.0 - L);
        l[R1] = p * 2.0 - L;
        l[R2] = p + R;
        l[R3] = (H - L * 2.0) + p * 2.0;
        l[R4] = (H - L * 3.0) + p * 3.0;
        break;
      }
      case 1: {  // fibonacci
        const double p = ((H + L) + C) / 3.0;
        l[P] = p;
        l[S1] = p - R * kFibNear;
        l[S2] = p - R * kFibFar;
        l[S3] = p - R;
        l[R1] = p + R * kFibNear;
        l[R2] = p + R * kFibFar;
        l[R3] = p + R;
        break;
      }
      case 2: {  // woodie: weighted by the next period's open, so the last row has no levels
        const double next_open = i + 1 < n ? open[i + 1] : kNaN;
        const double p = (next_open * 2.0 + (H + L)) * 0.25;
        l[P] = p;
        l[S1] = p * 2.0 - H;
        l[S2] = p - R;
        l[S3] = L - (H - p) * 2.0;
        l[S4] = l[S3] - R;
        l[R1] = p * 2.0 - L;
        l[R2] = p + R;
        l[R3] = (p - L) * 2.0 + H;
        l[R4] = l[R3] + R;
        break;
      }
      case 3: {  // classic
        const double p = ((H + L) + C) / 3.0;
        l[P] = p;
        l[S1] = p * 2.0 - H;
        l[S2] = p - R;
        l[S3] = p - (R + R);
        l[S4] = p - R * 3.0;
        l[R1] = p * 2.0 - L;
        l[R2] = p + R;
        l[R3] = (R + R) + p;
        l[R4] = R * 3.0 + p;
        break;
      }
      case 4: {  // demark
        const double O = open[i];
        const double x = C < O ? C + (L * 2.0 + H) : C > O ? C + (H * 2.0 + L) : C * 2.0 + (H + L);
        l[P] = x * 0.25;
        l[S1] = x * 0.5 - H;
        l[R1] = x * 0.5 - L;
        break;
      }
      case 5: {  // camarilla
        l[P] = ((H + L) + C) / 3.0;
        const double r = R * kCamarillaFactor;
        l[S1] = C - r / 12.0;
        l[S2] = C - r / 6.0;
        l[S3] = C - r * 0.25;
        l[S4] = C - r * 0.5;
        l[R1] = C + r / 12.0;
        l[R2] = C + r / 6.0;
        l[R3] = C + r * 0.25;
        l[R4] = C + r * 0.5;
        break;
      }
    }
    for (int k = 0; k < kLevelCount; ++k) lv[k][i] = l[k];
  }
  return lv;
}

// ---- mean absolute deviation: each window summed anew, oldest first, so a value depends only on
// its own window (kernels::window_mean_deviation) ----

KD_ROUTINE std::optional<Series> mad_series(std::span<const double> close, std::size_t length) {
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

// ---- direction flags: 1 where close[i] is below (decreasing) or above (increasing)
// close[i - length], else 0 ----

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

KD_ROUTINE std::optional<IntValues> decreasing_flags(std::span<const double> close, std::size_t length) {
  return direction_flags(close, length, [](double d) { return d < 0.0; });
}

KD_ROUTINE std::optional<IntValues> increasing_flags(std::span<const double> close, std::size_t length) {
  return direction_flags(close, length, [](double d) { return d > 0.0; });
}

}  // namespace

TaOutcome compute_pivots(const Call& call) {
  static constexpr std::string_view kLevels[] = {"P", "S1", "S2", "S3", "S4", "R1", "R2", "R3", "R4"};
  const std::string& method = call.text("method");
  std::string name = "PIVOTS_" + upper_text(first_chars(method, 4)) + "_D";
  std::vector<Column> cols =
      prefixed_columns(name, kLevels,
                       pivot_levels(call.column("open"), call.column("high"), call.column("low"),
                                    call.column("close"), static_cast<std::uint8_t>(call.choice("method"))));
  return frame_result(std::move(name), category::kOverlap, std::move(cols));
}

TaOutcome compute_mad(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(mad_series(call.column("close"), length), "MAD", category::kStatistics, length);
}

TaOutcome compute_variance(const Call& call) {
  const std::uint64_t length = call.count("length");
  const auto close = call.column("close");
  // The kernel writes whatever its window allows: too few rows is decided here.
  if (rows_below(close.size(), wide(length))) return NoResult{};
  return named_series("VAR", category::kStatistics, kernels::rolling_variance(close, length), length);
}

TaOutcome compute_hl2(const Call& call) {
  return series_result("HL2", category::kOverlap, hl2_series(call.column("high"), call.column("low")));
}

TaOutcome compute_hlc3(const Call& call) {
  return series_result("HLC3", category::kOverlap,
                       hlc3_series(call.column("high"), call.column("low"), call.column("close")));
}

TaOutcome compute_ohlc4(const Call& call) {
  return series_result(
      "OHLC4", category::kOverlap,
      ohlc4_series(call.column("open"), call.column("high"), call.column("low"), call.column("close")));
}

TaOutcome compute_midprice(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(kernels::midprice_series(call.column("high"), call.column("low"), length),
                              "MIDPRICE", category::kOverlap, length);
}

TaOutcome compute_decreasing(const Call& call) {
  const std::uint64_t length = call.count("length");
  auto v = decreasing_flags(call.column("close"), length);
  if (!v) return NoResult{};
  return series_result("DEC" + suffix(length), category::kTrend, std::move(*v));
}

TaOutcome compute_increasing(const Call& call) {
  const std::uint64_t length = call.count("length");
  auto v = increasing_flags(call.column("close"), length);
  if (!v) return NoResult{};
  return series_result("INC" + suffix(length), category::kTrend, std::move(*v));
}

}  // namespace kd::ta
