// Trend indicators. Wilder's running sums and the stop-and-reverse walk are single passes; the
// comparisons are written so that a NaN operand selects the second one, as in the reference.
#include "ta/trend.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/kernels.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

using kernels::nan_series;
using kernels::rolling_arg_extreme;
using kernels::true_range_series;

// TA-Lib's TA_IS_ZERO bound: directional indicators summing to less than this have no DX.
constexpr double kZeroSum = 1e-14;

// a when a < b, else b; a when a > b, else b: NaN and ties select b.
inline double smaller_of(double a, double b) noexcept { return a < b ? a : b; }
inline double greater_of(double a, double b) noexcept { return a > b ? a : b; }

}  // namespace

DirectionalMovement raw_directional_movement(Span high, Span low) {
  const std::size_t n = high.size();
  DirectionalMovement out{nan_series(n), nan_series(n)};
  for (std::size_t t = 1; t < n; ++t) {
    const double up = high[t] - high[t - 1];
    const double down = low[t - 1] - low[t];
    out.plus[t] = (up > 0.0 && down < up) ? up : 0.0;
    out.minus[t] = (up < down && down > 0.0) ? down : 0.0;
  }
  return out;
}

std::vector<double> wilder_running_sum(std::span<const double> v, std::size_t length) {
  const std::size_t n = v.size();
  std::vector<double> out = nan_series(n);
  if (length == 0 || length > n) return out;
  double x = 0.0;
  for (std::size_t i = 1; i < length; ++i) x = x + v[i];
  out[length - 1] = x;
  const double L = static_cast<double>(length);
  for (std::size_t t = length; t < n; ++t) {
    x = (x - x / L) + v[t];
    out[t] = x;
  }
  return out;
}

std::optional<DirectionalMovement> dm_lines(Span high, Span low, std::size_t length) {
  const std::size_t n = high.size();
  if (length == 0 || n < std::max<std::size_t>(length, 2)) return std::nullopt;
  DirectionalMovement raw = raw_directional_movement(high, low);
  if (length == 1) return raw;
  return DirectionalMovement{wilder_running_sum(raw.plus, length),
                             wilder_running_sum(raw.minus, length)};
}

std::optional<AdxLines> adx_lines(Span high, Span low, Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length < 2 || length > n / 2) return std::nullopt;
  std::optional<std::vector<double>> tr = true_range_series(high, low, close);
  if (!tr) return std::nullopt;
  const DirectionalMovement raw = raw_directional_movement(high, low);
  const std::vector<double> p = wilder_running_sum(raw.plus, length);
  const std::vector<double> m = wilder_running_sum(raw.minus, length);
  const std::vector<double> tsum = wilder_running_sum(*tr, length);

  AdxLines out{nan_series(n), nan_series(n), nan_series(n), nan_series(n)};
  // A position may have no DX at all, which is not a DX of 0: it leaves the average alone.
  std::vector<double> dx(n, 0.0);
  std::vector<unsigned char> has_dx(n, 0);
  for (std::size_t t = length; t < n; ++t) {
    if (tsum[t] > 0.0) {
      const double pdi = p[t] / tsum[t] * 100.0;
      const double mdi = m[t] / tsum[t] * 100.0;
      out.plus_di[t] = pdi;
      out.minus_di[t] = mdi;
      const double s = mdi + pdi;
      if (!(std::fabs(s) < kZeroSum)) {
        dx[t] = std::fabs(mdi - pdi) / s * 100.0;
        has_dx[t] = 1;
      }
    } else {
      out.plus_di[t] = 0.0;
      out.minus_di[t] = 0.0;
    }
  }

  const double L = static_cast<double>(length);
  const double keep = static_cast<double>(length - 1);
  double sum = 0.0;
  for (std::size_t t = length; t < 2 * length; ++t) {
    if (has_dx[t]) sum = sum + dx[t];
  }
  double adx = sum / L;
  out.adx[2 * length - 1] = adx;
  for (std::size_t t = 2 * length; t < n; ++t) {
    if (has_dx[t]) adx = (adx * keep + dx[t]) / L;
    out.adx[t] = adx;
  }
  for (std::size_t t = 3 * length - 2; t < n; ++t) {
    out.adxr[t] = (out.adx[t] + out.adx[t - length + 1]) * 0.5;
  }
  return out;
}

std::optional<PsarLines> psar_lines(Span high, Span low, double af0, double af,
                                    double max_af) {
  const std::size_t n = high.size();
  if (n < 2) return std::nullopt;
  const bool no_cap = std::isnan(max_af);
  const double a0 = no_cap ? af0 : smaller_of(af0, max_af);
  const double step = no_cap ? af : smaller_of(af, max_af);
  auto grow = [&](double f) { return no_cap ? f + step : smaller_of(f + step, max_af); };

  PsarLines out{nan_series(n), nan_series(n), nan_series(n), std::vector<std::int64_t>(n, 0)};

  // The first two bars decide the starting trend: short when the low fell more than the high
  // rose, else long.
  const double pdm = high[1] - high[0];
  const double mdm = low[0] - low[1];
  bool is_long = !(mdm > 0.0 && mdm > pdm);
  double ep = is_long ? high[1] : low[1];
  double stop = is_long ? low[0] : high[0];
  double factor = a0;
  // Bar 1 stands in as its own previous bar for the first step.
  double prev_high = high[1];
  double prev_low = low[1];

  for (std::size_t t = 1; t < n; ++t) {
    const double h = high[t];
    const double l = low[t];
    double next;
    if (is_long) {
      if (stop >= l) {
        out.reversal[t] = 1;
        stop = greater_of(h, greater_of(prev_high, ep));
        out.short_stop[t] = stop;
        ep = l;
        factor = a0;
        out.factor[t] = factor;
        next = greater_of(h, greater_of(prev_high, std::fma(a0, ep - stop, stop)));
        is_long = false;
      } else {
        if (h > ep) {
          factor = grow(factor);
          ep = h;
        }
        out.long_stop[t] = stop;
        out.factor[t] = factor;
        next = smaller_of(l, smaller_of(prev_low, std::fma(factor, ep - stop, stop)));
      }
    } else {
      if (stop <= h) {
        out.reversal[t] = 1;
        stop = smaller_of(l, smaller_of(prev_low, ep));
        out.long_stop[t] = stop;
        ep = h;
        factor = a0;
        out.factor[t] = factor;
        next = smaller_of(l, smaller_of(prev_low, std::fma(a0, ep - stop, stop)));
        is_long = true;
      } else {
        if (l < ep) {
          factor = grow(factor);
          ep = l;
        }
        out.short_stop[t] = stop;
        out.factor[t] = factor;
        next = greater_of(h, greater_of(prev_high, std::fma(factor, ep - stop, stop)));
      }
    }
    prev_high = h;
    prev_low = l;
    stop = next;
  }
  return out;
}

std::optional<AroonLines> aroon_lines(Span high, Span low, std::size_t length) {
  const std::size_t n = high.size();
  if (length < 2 || length >= n) return std::nullopt;
  const std::vector<double> since_high = rolling_arg_extreme(high, length + 1, true);
  const std::vector<double> since_low = rolling_arg_extreme(low, length + 1, false);
  const double L = static_cast<double>(length);
  const double c = 100.0 / L;
  AroonLines out{nan_series(n), nan_series(n), nan_series(n)};
  for (std::size_t t = length; t < n; ++t) {
    out.down[t] = (L - since_low[t]) * c;
    out.up[t] = (L - since_high[t]) * c;
    out.oscillator[t] = (since_low[t] - since_high[t]) * c;
  }
  return out;
}

// ---- compute functions: parameters in dispatch order, then the routine, then the builder ------

TaOutcome compute_adx(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  std::optional<AdxLines> l = adx_lines(input_column(in, "high"), input_column(in, "low"),
                                        input_column(in, "close"), *length);
  if (!l) return NoResult{};
  return adx_result(*length, std::move(l->adx), std::move(l->adxr), std::move(l->plus_di),
                    std::move(l->minus_di));
}

TaOutcome compute_psar(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto af0 = param_number(p, row, "af0");
  if (!af0) return af0.error();
  auto af = param_number(p, row, "af");
  if (!af) return af.error();
  auto max_af = param_number(p, row, "max_af");
  if (!max_af) return max_af.error();
  // close is a required input of the catalog but plays no part in the walk.
  std::optional<PsarLines> l = psar_lines(input_column(in, "high"), input_column(in, "low"), af0->as_float(),
                                          af->as_float(), max_af->as_float());
  if (!l) return NoResult{};
  return psar_result(*af0, *max_af, std::move(l->long_stop), std::move(l->short_stop), std::move(l->factor),
                     std::move(l->reversal));
}

TaOutcome compute_dm(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  std::optional<DirectionalMovement> l = dm_lines(input_column(in, "high"), input_column(in, "low"), *length);
  if (!l) return NoResult{};
  return dm_result(*length, std::move(l->plus), std::move(l->minus));
}

TaOutcome compute_aroon(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  std::optional<AroonLines> l = aroon_lines(input_column(in, "high"), input_column(in, "low"), *length);
  if (!l) return NoResult{};
  return aroon_result(*length, std::move(l->down), std::move(l->up), std::move(l->oscillator));
}

}  // namespace kd::ta
