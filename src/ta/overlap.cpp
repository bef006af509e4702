// Overlap indicators. Window sums run oldest to newest from the start value each routine names;
// that order decides the last bits of the results, so every window is summed on its own and only
// what does not depend on the window's position is computed once.
#include "ta/overlap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

using kernels::rolling_sum;
using kernels::wma_series;

// Largest r with r * r <= v, exact for every count (no rounding of a double square root leaks).
std::size_t floor_sqrt(std::size_t v) noexcept {
  auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && r > v / r) --r;
  while ((r + 1) <= v / (r + 1)) ++r;
  return r;
}

}  // namespace

std::optional<Series> hma_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length || n - length < 2) return std::nullopt;
  const std::size_t half = length / 2;
  const std::size_t root = floor_sqrt(length);
  // The half- and full-length weighted means are exactly the linearly weighted average.
  const Series mh = wma_series(close, half);
  const Series mf = wma_series(close, length);
  Series d = kernels::filled_series(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) d[i] = mh[i] * 2.0 - mf[i];
  return wma_series(d, root);
}

std::optional<Series> alma_series(Span close, std::size_t length, double sigma, double offset) {
  const std::size_t n = close.size();
  if (n < length) return std::nullopt;
  const double m = std::floor(offset * static_cast<double>(length - 1));
  const double k = sigma / static_cast<double>(length);
  std::vector<double> w(length);
  double total = -0.0;
  for (std::size_t j = 0; j < length; ++j) {
    const double z = (static_cast<double>(j) - m) * k;
    w[j] = std::exp(z * z * -0.5);
    total = total + w[j];
  }
  for (double& v : w) v = v / total;

  // Each window's weighted sum from -0.0, oldest value first.
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length - 1);
  kernels::window_dot(close, w, -0.0, nullptr, out.data());
  return out;
}

std::optional<Series> vwma_series(Span close, Span volume, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length) return std::nullopt;
  Series pv = kernels::filled_series(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) pv[i] = close[i] * volume[i];
  const Series spv = rolling_sum(pv, length, length);
  const Series sv = rolling_sum(volume, length, length);
  Series out = kernels::nan_series(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A window without volume has no weights; its close stands for it.
    out[i] = sv[i] == 0.0 ? close[i] : spv[i] / sv[i];
  }
  return out;
}

namespace {

// Windows per block of linreg.
constexpr std::size_t kLinregBlock = 256;

// The end point of each window's line from its two sums (sums[i] holds y's sum and is
// overwritten). Rows are independent and the pointers never alias, so the compiler may divide
// several rows at once; every row still takes the same operations in the same order.
KD_SIMD_CLONES void regression_ends(double* __restrict sums, const double* __restrict weighted,
                                    std::size_t count, double L, double sx, double sxx, double den) {
  for (std::size_t i = 0; i < count; ++i) {
    const double sy = sums[i];
    const double sxy = weighted[i];
    const double intercept = (sy * sxx - sxy * sx) / den;
    const double slope = (L * sxy - sy * sx) / den;
    sums[i] = slope * L + intercept;
  }
}

}  // namespace

std::optional<Series> linreg_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length || length == 0) return std::nullopt;
  const double L = static_cast<double>(length);
  const double sx = (L + 1.0) * (0.5 * L);
  const double sxx = (L * 2.0 + 1.0) * sx / 3.0;
  const double den = sxx * L - sx * sx;
  // Sums of y and of x * y (x = 1..length) of every window, summed anew from -0.0, a block of
  // windows at a time: the block's end points are then made while its sums are in the cache, and
  // the sums of x * y need no row-sized array.
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length - 1);
  // window_sums writes the sum of the window ending at position t of its values to cell t.
  std::vector<double> weighted(std::min(kLinregBlock, n - (length - 1)) + (length - 1));
  kernels::for_each_block(length - 1, n, kLinregBlock, [&](std::size_t t0, std::size_t t1) {
    const std::size_t count = t1 - t0;
    const std::size_t s0 = t0 + 1 - length;  // the first value of the block's first window
    // Window t of the block's values ends at their position t, which is s0 + t in close.
    kernels::window_sums(close.subspan(s0, count + length - 1), length, -0.0, out.data() + s0,
                         weighted.data());
    regression_ends(out.data() + t0, weighted.data() + (length - 1), count, L, sx, sxx, den);
  });
  return out;
}

std::optional<Series> midprice_series(Span high, Span low, std::size_t length) {
  if (high.size() < length || low.size() < length) return std::nullopt;
  // Every cell is written, the quiet NaN included.
  Series out = kernels::unfilled_series(std::min(high.size(), low.size()));
  double* const mid = out.data();
  kernels::rolling_max_min(high, low, length, [mid](std::size_t i, double hi, double lo) {
    mid[i] = (lo + hi) * 0.5;  // NaN when either extreme is
  });
  return out;
}

Series first_bar_true_range(Span high, Span low, Span close) {
  const std::size_t n = close.size();
  std::optional<Series> tr = kernels::true_range_series(high, low, close);
  Series out = tr ? std::move(*tr) : kernels::nan_series(n);
  if (n > 0) out[0] = high[0] - low[0];
  return out;
}

std::optional<SupertrendLines> supertrend_lines(Span high, Span low, Span close, std::size_t length,
                                                double multiplier) {
  const std::size_t n = close.size();
  if (n <= length || length == 0) return std::nullopt;
  const Series tr = first_bar_true_range(high, low, close);
  const double L = static_cast<double>(length);
  const double m = static_cast<double>(length - 1);

  SupertrendLines out{kernels::nan_series(n), kernels::nan_series(n), kernels::nan_series(n),
                      kernels::nan_series(n)};
  double atr = -0.0;
  for (std::size_t i = 0; i < length; ++i) atr = atr + tr[i];
  atr = atr / L;

  double up_prev = 0.0;
  double dn_prev = 0.0;
  bool is_long = false;
  for (std::size_t i = length - 1; i < n; ++i) {
    if (i >= length) atr = (atr * m + tr[i]) / L;
    const double mid = (high[i] + low[i]) * 0.5;
    double up = mid + atr * multiplier;
    double dn = mid - atr * multiplier;
    if (i == length - 1) {
      is_long = false;  // the first computed row is short and keeps its bands as they are
    } else {
      const double prev_close = close[i - 1];
      if (!(dn > dn_prev) && !(dn_prev > prev_close)) dn = dn_prev;
      if (!(up_prev > up) && !(up_prev < prev_close)) up = up_prev;
      // A comparison with NaN is false: NaN leaves a long trend and never starts one.
      is_long = is_long ? (dn <= close[i]) : (up < close[i]);
    }
    if (is_long) {
      out.trend[i] = dn;
      out.long_line[i] = dn;
      out.direction[i] = 1.0;
    } else {
      out.trend[i] = up;
      out.short_line[i] = up;
      out.direction[i] = -1.0;
    }
    up_prev = up;
    dn_prev = dn;
  }
  return out;
}

std::optional<IchimokuLines> ichimoku_lines(Span high, Span low, Span close, std::size_t tenkan,
                                            std::size_t kijun, std::size_t senkou) {
  const std::size_t n = close.size();
  if (kijun == 0 || n < tenkan || n < kijun || n < senkou) return std::nullopt;
  std::optional<Series> t = midprice_series(high, low, tenkan);
  std::optional<Series> k = midprice_series(high, low, kijun);
  std::optional<Series> b0 = midprice_series(high, low, senkou);
  if (!t || !k || !b0) return std::nullopt;

  Series a0(n);
  for (std::size_t i = 0; i < n; ++i) a0[i] = ((*t)[i] + (*k)[i]) * 0.5;

  // Hosoda's displacement counts the current bar as the first of the kijun period.
  const std::size_t d = kijun - 1;
  IchimokuLines out;
  out.span_a = kernels::nan_series(n);
  out.span_b = kernels::nan_series(n);
  out.chikou = kernels::nan_series(n);
  for (std::size_t i = d; i < n; ++i) {
    out.span_a[i] = a0[i - d];
    out.span_b[i] = (*b0)[i - d];
  }
  for (std::size_t i = 0; i + d < n; ++i) out.chikou[i] = close[i + d];
  out.span_a_ahead = kernels::nan_series(kijun);
  out.span_b_ahead = kernels::nan_series(kijun);
  for (std::size_t j = 0; j + 1 < kijun; ++j) {
    out.span_a_ahead[j] = a0[n - kijun + 1 + j];
    out.span_b_ahead[j] = (*b0)[n - kijun + 1 + j];
  }
  out.tenkan = std::move(*t);
  out.kijun = std::move(*k);
  return out;
}

}  // namespace kd::ta

// ---- compute functions: parameters in dispatch order, the routine, the builder ---------------

namespace kd::ta {

TaOutcome compute_hma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  auto v = hma_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return hma_result(*length, std::move(*v));
}

TaOutcome compute_alma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto sigma = param_number(p, row, "sigma");
  if (!sigma) return sigma.error();
  auto offset = read_number_param_in_range(p, "offset", declared_default_number(row, "offset"), 0.0, 1.0);
  if (!offset) return offset.error();
  auto v = alma_series(input_column(in, "close"), *length, sigma->as_float(), offset->as_float());
  if (!v) return NoResult{};
  return alma_result(*length, *sigma, *offset, std::move(*v));
}

TaOutcome compute_vwma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = vwma_series(input_column(in, "close"), input_column(in, "volume"), *length);
  if (!v) return NoResult{};
  return vwma_result(*length, std::move(*v));
}

TaOutcome compute_ichimoku(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto tenkan = param_int(p, row, "tenkan", 1);
  if (!tenkan) return tenkan.error();
  auto kijun = param_int(p, row, "kijun", 1);
  if (!kijun) return kijun.error();
  auto senkou = param_int(p, row, "senkou", 1);
  if (!senkou) return senkou.error();
  auto r = ichimoku_lines(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"),
                          *tenkan, *kijun, *senkou);
  if (!r) return NoResult{};
  return ichimoku_result(*tenkan, *kijun, *senkou, std::move(r->span_a), std::move(r->span_b),
                         std::move(r->tenkan), std::move(r->kijun), std::move(r->chikou),
                         std::move(r->span_a_ahead), std::move(r->span_b_ahead));
}

TaOutcome compute_supertrend(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto multiplier = param_number(p, row, "multiplier");
  if (!multiplier) return multiplier.error();
  auto r = supertrend_lines(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"),
                            *length, multiplier->as_float());
  if (!r) return NoResult{};
  return supertrend_result(*length, *multiplier, std::move(r->trend), std::move(r->direction),
                           std::move(r->long_line), std::move(r->short_line));
}

TaOutcome compute_linreg(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  auto v = linreg_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return linreg_result(*length, std::move(*v));
}

TaOutcome compute_midprice(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = midprice_series(input_column(in, "high"), input_column(in, "low"), *length);
  if (!v) return NoResult{};
  return midprice_result(*length, std::move(*v));
}

}  // namespace kd::ta
