// Trend indicators. Wilder's running sums and the stop-and-reverse walk are single passes; the
// comparisons are written so that a NaN operand selects the second one, as in the reference.
#include "ta/trend.hpp"

#include <algorithm>
#include <cmath>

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

using kernels::greater_of;
using kernels::LanePair;
using kernels::nan_series;
using kernels::smaller_of;
using kernels::true_range_at;

// TA-Lib's TA_IS_ZERO bound: directional indicators summing to less than this have no DX.
constexpr double kZeroSum = 1e-14;

// a > b ? x : y, kept in the vector registers the values live in (a select through the integer
// registers would add two transfers to the loop-carried chain it sits on).
inline double pick_if_greater(double a, double b, double x, double y) noexcept {
  return blend(LanePair::all(a) > LanePair::all(b), LanePair::all(x), LanePair::all(y))[0];
}

// Both directional movements of a bar travel together as one pair of lanes, {+DM, -DM}: their
// running sums then share each vector division instead of waiting for two.
using Pair = LanePair;

// The directional movements of bar t (t >= 1): +DM is the rise of the high when it is positive
// and larger than the fall of the low, -DM the fall of the low in the mirror case; otherwise 0.
// A NaN selects 0. Selected by masks, not branched on: which side moved comes at random.
inline Pair movement_at(Span high, Span low, std::size_t t) noexcept {
  const double up = high[t] - high[t - 1];
  const double down = low[t - 1] - low[t];
  const Pair a{{up, down}};
  const Pair b{{down, up}};
  const Pair zero{};
  return blend((a > zero) & (b < a), a, zero);
}

// One step of Wilder's running sum after its seed (the sum of the first length - 1 values from
// position 1): x - x / L + v, lane by lane.
template <class T>
inline T wilder_step(T x, T v, T L) noexcept {
  return (x - x / L) + v;
}

}  // namespace

DirectionalMovement raw_directional_movement(Span high, Span low) {
  const std::size_t n = high.size();
  DirectionalMovement out{kernels::unfilled_series(n), kernels::unfilled_series(n)};
  kernels::nan_prefix(out.plus, 1);
  kernels::nan_prefix(out.minus, 1);
  for (std::size_t t = 1; t < n; ++t) {
    const Pair mv = movement_at(high, low, t);
    out.plus[t] = mv[0];
    out.minus[t] = mv[1];
  }
  return out;
}

std::optional<DirectionalMovement> dm_lines(Span high, Span low, std::size_t length) {
  const std::size_t n = high.size();
  if (length == 0 || n < std::max<std::size_t>(length, 2)) return std::nullopt;
  if (length == 1) return raw_directional_movement(high, low);
  // Wilder's running sums of both raw movements, side by side in one pass; every cell written
  // once.
  DirectionalMovement out{kernels::unfilled_series(n), kernels::unfilled_series(n)};
  kernels::nan_prefix(out.plus, length - 1);
  kernels::nan_prefix(out.minus, length - 1);
  const double Ls = static_cast<double>(length);
  const Pair L = Pair::all(Ls);
  Pair x{};
  for (std::size_t t = 1; t < length; ++t) x = x + movement_at(high, low, t);
  double* const plus = out.plus.data();
  double* const minus = out.minus.data();
  plus[length - 1] = x[0];
  minus[length - 1] = x[1];
  for (std::size_t t = length; t < n; ++t) {
    x = wilder_step(x, movement_at(high, low, t), L);
    plus[t] = x[0];
    minus[t] = x[1];
  }
  return out;
}

std::optional<AdxLines> adx_lines(Span high, Span low, Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length < 2 || length > n / 2) return std::nullopt;
  // One pass: the three Wilder sums (of +DM, -DM and the true range), the directional
  // indicators, DX, its average and ADXR, each computed exactly as its own pass would; the
  // independent chains of divisions overlap instead of running one after the other.
  // Every cell written once: the NaN cells before each line starts, then the loop's.
  AdxLines out{kernels::unfilled_series(n), kernels::unfilled_series(n), kernels::unfilled_series(n),
               kernels::unfilled_series(n)};
  kernels::nan_prefix(out.plus_di, length);
  kernels::nan_prefix(out.minus_di, length);
  kernels::nan_prefix(out.adx, 2 * length - 1);
  kernels::nan_prefix(out.adxr, 3 * length - 2);
  const double L = static_cast<double>(length);
  const Pair Lp = Pair::all(L);
  const double keep = static_cast<double>(length - 1);
  Pair pm{};  // the sums of +DM and -DM
  double tsum = 0.0;
  for (std::size_t t = 1; t < length; ++t) {
    pm = pm + movement_at(high, low, t);
    tsum = tsum + true_range_at(high, low, close, t);
  }
  double seed = 0.0;  // the sum of the first `length` DX values
  double adx = 0.0;
  for (std::size_t t = length; t < n; ++t) {
    pm = wilder_step(pm, movement_at(high, low, t), Lp);
    tsum = wilder_step(tsum, true_range_at(high, low, close, t), L);
    // A position may have no DX at all, which is not a DX of 0: it leaves the average alone.
    bool has_dx = false;
    double dx = 0.0;
    if (tsum > 0.0) {
      const Pair di = pm / Pair::all(tsum) * 100.0;
      const double pdi = di[0];
      const double mdi = di[1];
      out.plus_di[t] = pdi;
      out.minus_di[t] = mdi;
      const double s = mdi + pdi;
      if (!(std::fabs(s) < kZeroSum)) {
        dx = std::fabs(mdi - pdi) / s * 100.0;
        has_dx = true;
      }
    } else {
      out.plus_di[t] = 0.0;
      out.minus_di[t] = 0.0;
    }
    if (t < 2 * length) {
      if (has_dx) seed = seed + dx;
      if (t + 1 < 2 * length) continue;
      adx = seed / L;
    } else if (has_dx) {
      adx = (adx * keep + dx) / L;
    }
    out.adx[t] = adx;
    if (t >= 3 * length - 2) out.adxr[t] = (adx + out.adx[t - length + 1]) * 0.5;
  }
  return out;
}

namespace {

// The state of the stop-and-reverse walk between two bars, and its settings.
struct PsarWalk {
  bool is_long;
  double ep, stop, factor, prev_high, prev_low;
};
struct PsarSettings {
  double a0, step, max_af;
  bool no_cap;
};

// Walks bars [0, m) of high/low and writes their four cells. Its own function, with the state and
// the settings copied into locals, so that all of them stay in registers.
KD_FMA_CLONES void psar_walk(PsarWalk& w, const PsarSettings& cfg, const double* high, const double* low,
                             std::size_t m, double* long_stop, double* short_stop, double* factors,
                             std::int64_t* reversal) {
  const double a0 = cfg.a0, step = cfg.step, max_af = cfg.max_af;
  const bool no_cap = cfg.no_cap;
  auto grow = [&](double f) { return no_cap ? f + step : smaller_of(f + step, max_af); };
  bool is_long = w.is_long;
  double ep = w.ep, stop = w.stop, factor = w.factor, prev_high = w.prev_high, prev_low = w.prev_low;
  for (std::size_t i = 0; i < m; ++i) {
    const double h = high[i];
    const double l = low[i];
    double next;
    if (is_long) {
      if (stop >= l) {
        reversal[i] = 1;
        stop = greater_of(h, greater_of(prev_high, ep));
        long_stop[i] = kernels::kNaN;
        short_stop[i] = stop;
        ep = l;
        factor = a0;
        next = greater_of(h, greater_of(prev_high, std::fma(a0, ep - stop, stop)));
        is_long = false;
      } else {
        // A new extreme comes at random: selected, not branched on.
        factor = pick_if_greater(h, ep, grow(factor), factor);
        ep = greater_of(h, ep);
        reversal[i] = 0;
        long_stop[i] = stop;
        short_stop[i] = kernels::kNaN;
        next = smaller_of(l, smaller_of(prev_low, std::fma(factor, ep - stop, stop)));
      }
    } else {
      if (stop <= h) {
        reversal[i] = 1;
        stop = smaller_of(l, smaller_of(prev_low, ep));
        long_stop[i] = stop;
        short_stop[i] = kernels::kNaN;
        ep = h;
        factor = a0;
        next = smaller_of(l, smaller_of(prev_low, std::fma(a0, ep - stop, stop)));
        is_long = true;
      } else {
        factor = pick_if_greater(ep, l, grow(factor), factor);
        ep = smaller_of(l, ep);
        reversal[i] = 0;
        long_stop[i] = kernels::kNaN;
        short_stop[i] = stop;
        next = greater_of(h, greater_of(prev_high, std::fma(factor, ep - stop, stop)));
      }
    }
    factors[i] = factor;
    prev_high = h;
    prev_low = l;
    stop = next;
  }
  w = {is_long, ep, stop, factor, prev_high, prev_low};
}

}  // namespace

std::optional<PsarLines> psar_lines(Span high, Span low, double af0, double af, double max_af) {
  const std::size_t n = high.size();
  if (n < 2) return std::nullopt;
  const bool no_cap = std::isnan(max_af);
  const PsarSettings cfg{no_cap ? af0 : smaller_of(af0, max_af), no_cap ? af : smaller_of(af, max_af), max_af,
                         no_cap};

  // Every cell of the four columns is written once.
  PsarLines out{kernels::unfilled_series(n), kernels::unfilled_series(n), kernels::unfilled_series(n),
                unfilled_values<IntValues>(n)};
  out.long_stop[0] = kernels::kNaN;
  out.short_stop[0] = kernels::kNaN;
  out.factor[0] = kernels::kNaN;
  out.reversal[0] = 0;

  // The first two bars decide the starting trend: short when the low fell more than the high
  // rose, else long. Bar 1 stands in as its own previous bar for the first step.
  const double pdm = high[1] - high[0];
  const double mdm = low[0] - low[1];
  const bool is_long = !(mdm > 0.0 && mdm > pdm);
  PsarWalk walk{is_long, is_long ? high[1] : low[1], is_long ? low[0] : high[0], cfg.a0, high[1], low[1]};
  psar_walk(walk, cfg, high.data() + 1, low.data() + 1, n - 1, out.long_stop.data() + 1,
            out.short_stop.data() + 1, out.factor.data() + 1, out.reversal.data() + 1);
  return out;
}

std::optional<AroonLines> aroon_lines(Span high, Span low, std::size_t length) {
  const std::size_t n = high.size();
  if (length < 2 || length >= n) return std::nullopt;
  const double L = static_cast<double>(length);
  const double c = 100.0 / L;
  // Both positions come from one walk over a window of length + 1; every cell is written once,
  // the quiet NaN (a NaN distance) included.
  AroonLines out{kernels::unfilled_series(n), kernels::unfilled_series(n), kernels::unfilled_series(n)};
  double* const down = out.down.data();
  double* const up = out.up.data();
  double* const oscillator = out.oscillator.data();
  kernels::rolling_arg_max_min_runs(
      high, low, length + 1,
      [=](std::size_t first, const double* since_high, const double* since_low, std::size_t count) {
        const double l = L, k = c;  // not reloaded after each store
        double* const d = down + first;
        double* const u = up + first;
        double* const o = oscillator + first;
        for (std::size_t j = 0; j < count; ++j) {
          d[j] = (l - since_low[j]) * k;
          u[j] = (l - since_high[j]) * k;
          o[j] = (since_low[j] - since_high[j]) * k;
        }
      });
  return out;
}

// ---- compute functions: parameters in dispatch order, then the routine, then the builder ------

TaOutcome compute_adx(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  std::optional<AdxLines> l =
      adx_lines(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"), *length);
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
