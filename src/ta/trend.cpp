// The trend group: the moving averages (sma, ema, wma, hma, smma, alma, vwma), the average
// directional index and directional movement, ichimoku, the parabolic stop and reverse,
// supertrend, the regression line and Aroon. Each indicator's routine, its compute function (the
// checked call to the routine to the result) and the names of its result are together here, in
// table order. Wilder's running sums and the stop-and-reverse walk are single passes; the
// comparisons are written so that a NaN operand selects the second one, as in the reference.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/dispatch.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

using kernels::blend;
using kernels::greater_of;
using kernels::LanePair;
using kernels::nan_series;
using kernels::smaller_of;
using kernels::true_range_at;

using Span = std::span<const double>;  // a borrowed input series

// A series kernel over close with a `length` >= 1, no result below `length` rows (the kernel
// writes whatever its window allows, so the row count is tested before it runs).
template <class Kernel>
TaOutcome close_kernel(const Call& call, std::string_view prefix, Kernel kernel) {
  const std::uint64_t length = call.count("length");
  const auto close = call.column("close");
  if (rows_below(close.size(), wide(length))) return NoResult{};
  return named_series(prefix, category::kOverlap, kernel(close, length), length);
}

}  // namespace

TaOutcome compute_sma(const Call& call) { return close_kernel(call, "SMA", kernels::sma_series); }

TaOutcome compute_ema(const Call& call) { return close_kernel(call, "EMA", kernels::ema_series); }

TaOutcome compute_wma(const Call& call) { return close_kernel(call, "WMA", kernels::wma_series); }

// ---- hma -------------------------------------------------------------------------------------

namespace {

// Largest r with r * r <= v, exact for every count (no rounding of a double square root leaks).
std::size_t floor_sqrt(std::size_t v) noexcept {
  auto r = static_cast<std::size_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && r > v / r) --r;
  while ((r + 1) <= v / (r + 1)) ++r;
  return r;
}

KD_ROUTINE std::optional<Series> hma_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length || n - length < 2) return std::nullopt;
  const std::size_t half = length / 2;
  const std::size_t root = floor_sqrt(length);
  // The half- and full-length weighted means are exactly the linearly weighted average.
  const Series mh = kernels::wma_series(close, half);
  const Series mf = kernels::wma_series(close, length);
  Series d = kernels::filled_series(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) d[i] = mh[i] * 2.0 - mf[i];
  return kernels::wma_series(d, root);
}

}  // namespace

TaOutcome compute_hma(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(hma_series(call.column("close"), length), "HMA", category::kOverlap, length);
}

TaOutcome compute_smma(const Call& call) { return close_kernel(call, "SMMA", kernels::rma_series); }

// ---- alma ------------------------------------------------------------------------------------

namespace {

KD_ROUTINE std::optional<Series> alma_series(Span close, std::size_t length, double sigma, double offset) {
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

}  // namespace

TaOutcome compute_alma(const Call& call) {
  const std::uint64_t length = call.count("length");
  const NumberParam& sigma = call.number("sigma");
  const NumberParam& offset = call.number("offset");
  return named_series_or_none(alma_series(call.column("close"), length, sigma.as_float(), offset.as_float()),
                              "ALMA", category::kOverlap, length, sigma, offset);
}

// ---- vwma ------------------------------------------------------------------------------------

namespace {

KD_ROUTINE std::optional<Series> vwma_series(Span close, Span volume, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length) return std::nullopt;
  Series pv = kernels::filled_series(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) pv[i] = close[i] * volume[i];
  const Series spv = kernels::rolling_sum(pv, length, length);
  const Series sv = kernels::rolling_sum(volume, length, length);
  Series out = kernels::nan_series(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A window without volume has no weights; its close stands for it.
    out[i] = sv[i] == 0.0 ? close[i] : spv[i] / sv[i];
  }
  return out;
}

}  // namespace

TaOutcome compute_vwma(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(vwma_series(call.column("close"), call.column("volume"), length), "VWMA",
                              category::kOverlap, length);
}

// ---- directional movement: dm and adx -------------------------------------------------------

namespace {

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
  const Pair a(kernels::TwoDoubles{up, down});
  const Pair b(kernels::TwoDoubles{down, up});
  const Pair zero{};
  return blend((a > zero) & (b < a), a, zero);
}

// One step of Wilder's running sum after its seed (the sum of the first length - 1 values from
// position 1): x - x / L + v, lane by lane.
template <class T>
inline T wilder_step(T x, T v, T L) noexcept {
  return (x - x / L) + v;
}

struct DirectionalMovement {
  Series plus, minus;
};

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

KD_ROUTINE std::optional<DirectionalMovement> dm_lines(Span high, Span low, std::size_t length) {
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

struct AdxLines {
  Series adx, adxr, plus_di, minus_di;
};

KD_ROUTINE std::optional<AdxLines> adx_lines(Span high, Span low, Span close, std::size_t length) {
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

}  // namespace

TaOutcome compute_adx(const Call& call) {
  const std::uint64_t length = call.count("length");
  std::optional<AdxLines> l =
      adx_lines(call.column("high"), call.column("low"), call.column("close"), length);
  if (!l) return NoResult{};
  const std::string sfx = suffix(length);
  return frame_result(
      "ADX" + sfx, category::kTrend,
      columns(float_column("ADX" + sfx, std::move(l->adx)), float_column("ADXR" + sfx, std::move(l->adxr)),
              float_column("DMP" + sfx, std::move(l->plus_di)),
              float_column("DMN" + sfx, std::move(l->minus_di))));
}

// ---- ichimoku --------------------------------------------------------------------------------

namespace {

struct IchimokuLines {
  Series span_a, span_b, tenkan, kijun, chikou;
  Series span_a_ahead, span_b_ahead;  // `kijun` cells each
};

KD_ROUTINE std::optional<IchimokuLines> ichimoku_lines(Span high, Span low, Span close, std::size_t tenkan,
                                                       std::size_t kijun, std::size_t senkou) {
  const std::size_t n = close.size();
  if (kijun == 0 || n < tenkan || n < kijun || n < senkou) return std::nullopt;
  std::optional<Series> t = kernels::midprice_series(high, low, tenkan);
  std::optional<Series> k = kernels::midprice_series(high, low, kijun);
  std::optional<Series> b0 = kernels::midprice_series(high, low, senkou);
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

}  // namespace

TaOutcome compute_ichimoku(const Call& call) {
  const std::uint64_t tenkan = call.count("tenkan");
  const std::uint64_t kijun = call.count("kijun");
  const std::uint64_t senkou = call.count("senkou");
  auto r =
      ichimoku_lines(call.column("high"), call.column("low"), call.column("close"), tenkan, kijun, senkou);
  if (!r) return NoResult{};
  const std::string t = suffix(tenkan), k = suffix(kijun);
  TaResult res = frame_result(
      "ICHIMOKU" + suffix(tenkan, kijun, senkou), category::kOverlap,
      columns(float_column("ISA" + t, std::move(r->span_a)), float_column("ISB" + k, std::move(r->span_b)),
              float_column("ITS" + t, std::move(r->tenkan)), float_column("IKS" + k, std::move(r->kijun)),
              float_column("ICS" + k, std::move(r->chikou))),
      Shape::Tuple);
  // The two spans ahead of the last row: `kijun` cells each.
  res.span = columns(float_column("ISA" + t, std::move(r->span_a_ahead)),
                     float_column("ISB" + k, std::move(r->span_b_ahead)));
  return res;
}

// ---- psar ------------------------------------------------------------------------------------

namespace {

struct PsarLines {
  Series long_stop, short_stop, factor;
  IntValues reversal;
};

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

KD_ROUTINE std::optional<PsarLines> psar_lines(Span high, Span low, double af0, double af, double max_af) {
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

}  // namespace

TaOutcome compute_psar(const Call& call) {
  const NumberParam& af0 = call.number("af0");
  const NumberParam& af = call.number("af");
  const NumberParam& max_af = call.number("max_af");
  // close is a required input of the catalog but plays no part in the walk.
  std::optional<PsarLines> l =
      psar_lines(call.column("high"), call.column("low"), af0.as_float(), af.as_float(), max_af.as_float());
  if (!l) return NoResult{};
  const std::string sfx = suffix(af0, max_af);
  return frame_result("PSAR" + sfx, category::kTrend,
                      columns(float_column("PSARl" + sfx, std::move(l->long_stop)),
                              float_column("PSARs" + sfx, std::move(l->short_stop)),
                              float_column("PSARaf" + sfx, std::move(l->factor)),
                              flag_column("PSARr" + sfx, std::move(l->reversal))));
}

// ---- supertrend ------------------------------------------------------------------------------

namespace {

Series first_bar_true_range(Span high, Span low, Span close) {
  const std::size_t n = close.size();
  std::optional<Series> tr = kernels::true_range_series(high, low, close);
  Series out = tr ? std::move(*tr) : kernels::nan_series(n);
  if (n > 0) out[0] = high[0] - low[0];
  return out;
}

struct SupertrendLines {
  Series trend, direction, long_line, short_line;
};

KD_ROUTINE std::optional<SupertrendLines> supertrend_lines(Span high, Span low, Span close,
                                                           std::size_t length, double multiplier) {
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

}  // namespace

TaOutcome compute_supertrend(const Call& call) {
  const std::uint64_t length = call.count("length");
  const NumberParam& multiplier = call.number("multiplier");
  auto r = supertrend_lines(call.column("high"), call.column("low"), call.column("close"), length,
                            multiplier.as_float());
  if (!r) return NoResult{};
  const std::string sfx = suffix(length, multiplier);
  return frame_result("SUPERT" + sfx, category::kOverlap,
                      columns(float_column("SUPERT" + sfx, std::move(r->trend)),
                              float_column("SUPERTd" + sfx, std::move(r->direction)),
                              float_column("SUPERTl" + sfx, std::move(r->long_line)),
                              float_column("SUPERTs" + sfx, std::move(r->short_line))));
}

TaOutcome compute_dm(const Call& call) {
  const std::uint64_t length = call.count("length");
  std::optional<DirectionalMovement> l = dm_lines(call.column("high"), call.column("low"), length);
  if (!l) return NoResult{};
  const std::string sfx = suffix(length);
  return frame_result(
      "DM" + sfx, category::kMomentum,
      columns(float_column("DMP" + sfx, std::move(l->plus)), float_column("DMN" + sfx, std::move(l->minus))));
}

TaOutcome compute_linreg(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(kernels::linreg_series(call.column("close"), length), "LINREG",
                              category::kOverlap, length);
}

// ---- aroon -----------------------------------------------------------------------------------

namespace {

struct AroonLines {
  Series down, up, oscillator;
};

KD_ROUTINE std::optional<AroonLines> aroon_lines(Span high, Span low, std::size_t length) {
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

}  // namespace

TaOutcome compute_aroon(const Call& call) {
  const std::uint64_t length = call.count("length");
  std::optional<AroonLines> l = aroon_lines(call.column("high"), call.column("low"), length);
  if (!l) return NoResult{};
  const std::string sfx = suffix(length);
  return frame_result("AROON" + sfx, category::kTrend,
                      columns(float_column("AROOND" + sfx, std::move(l->down)),
                              float_column("AROONU" + sfx, std::move(l->up)),
                              float_column("AROONOSC" + sfx, std::move(l->oscillator))));
}

}  // namespace kd::ta
