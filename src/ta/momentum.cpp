// Bounded momentum oscillators. rsi and uo run in one pass with running values; cci, cmo and cg
// sum every window anew, oldest first, so each value depends only on its own window.
#include "ta/momentum.hpp"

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

// Relative tolerance under which a range, a deviation or a distance counts as zero: a range
// that differs from zero only by the rounding of its two ends (about 45 ulps) is flat.
constexpr double kFlatTolerance = 1e-14;

using kernels::blend;
using kernels::greater_of;
using kernels::Lanes;
using kernels::smaller_of;

inline bool is_nan(double v) noexcept { return v != v; }

// The raw stochastic cells of a run from the window extremes: the quiet NaN where either extreme
// is NaN, 0 where the range is flat, else (close - lowest) / (highest - lowest) x 100. Every cell
// computes each case and keeps the one that applies, which lets the loop run on vector lanes (the
// divisions above all).
KD_SIMD_CLONES void raw_stochastic_cells(const double* __restrict hh, const double* __restrict ll,
                                         const double* __restrict close, double* __restrict out,
                                         std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const double range = hh[k] - ll[k];
    const bool flat = (std::fabs(ll[k]) + std::fabs(hh[k])) * kFlatTolerance >= std::fabs(range);
    const double v = flat ? 0.0 : (close[k] - ll[k]) / range * 100.0;
    out[k] = is_nan(hh[k]) || is_nan(ll[k]) ? kernels::kNaN : v;
  }
}

// Williams %R cells the same way: NaN, flat (0), else the distance from the top, within [-100, 0].
KD_SIMD_CLONES void willr_cells(const double* __restrict hh, const double* __restrict ll,
                                const double* __restrict close, double* __restrict out, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const double range = hh[k] - ll[k];
    const bool flat = (std::fabs(ll[k]) + std::fabs(hh[k])) * kFlatTolerance >= std::fabs(range);
    double v = (hh[k] - close[k]) / range * -100.0;
    v = v < -100.0 ? -100.0 : v;
    v = v > 0.0 ? 0.0 : v;
    v = flat ? 0.0 : v;
    out[k] = is_nan(hh[k]) || is_nan(ll[k]) ? kernels::kNaN : v;
  }
}

// The typical price of each row, ((high + low) + close) / 3.
KD_SIMD_CLONES void typical_prices(const double* __restrict high, const double* __restrict low,
                                   const double* __restrict close, double* __restrict tp, std::size_t n) {
  for (std::size_t t = 0; t < n; ++t) tp[t] = ((high[t] + low[t]) + close[t]) / 3.0;
}

// Commodity channel index cells from the typical price, the window's mean and its mean deviation
// (held in `out`, replaced): 0 where the deviation or the distance from the mean is flat or the
// divisor is zero, else the distance over c times the deviation. Written without branches so
// that the divisions run in vector lanes; a quotient computed for a cell that reads 0 is dropped.
KD_SIMD_CLONES void cci_cells(const double* __restrict tp, const double* __restrict means, double c,
                              double* __restrict out, std::size_t count) {
  const Lanes cs = Lanes::all(c);
  const Lanes tolerance = Lanes::all(kFlatTolerance);
  const Lanes zero{};
  std::size_t k = 0;
  for (; count - k >= 4; k += 4) {
    const Lanes mean = Lanes::load(means + k);
    const Lanes mad = Lanes::load(out + k);
    const Lanes eps = abs(mean) * tolerance;
    const Lanes delta = Lanes::load(tp + k) - mean;
    const Lanes q = mad * cs;
    const Lanes r = delta / q;
    blend((eps >= abs(mad)) | (eps >= abs(delta)) | (q == zero), zero, r).store(out + k);
  }
  for (; k < count; ++k) {
    const double mean = means[k];
    const double mad = out[k];
    const double eps = std::fabs(mean) * kFlatTolerance;
    const double delta = tp[k] - mean;
    const double q = mad * c;
    out[k] = eps >= std::fabs(mad) || eps >= std::fabs(delta) || q == 0.0 ? 0.0 : delta / q;
  }
}

}  // namespace

std::optional<Series> rsi_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length < 2 || length >= n) return std::nullopt;
  const double r = 1.0 / static_cast<double>(length);
  const double lm1 = static_cast<double>(length - 1);
  auto rsi_of = [](double g, double d) {
    const double s = g + d;
    return s > 0.0 ? g / s * 100.0 : 50.0;  // no movement (or NaN) reads as neutral
  };

  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length);
  double gain = 0.0;
  double loss = 0.0;
  for (std::size_t t = 1; t <= length; ++t) {
    const double delta = close[t] - close[t - 1];
    if (delta > 0.0) {
      gain = gain + delta;
    } else {
      loss = loss - delta;
    }
  }
  gain = gain * r;
  loss = loss * r;
  out[length] = rsi_of(gain, loss);
  for (std::size_t t = length + 1; t < n; ++t) {
    const double delta = close[t] - close[t - 1];
    const double g = greater_of(delta, 0.0);
    gain = (gain * lm1 + g) * r;
    loss = ((g - delta) + loss * lm1) * r;
    out[t] = rsi_of(gain, loss);
  }
  return out;
}

namespace {

// The SMA of window w applied from the first number of a stream (w = 1: the stream itself), one
// value at a time, by the operations of sma_series in the same order. `oldest` is the value
// w - 1 positions back; it is read only once w values have come in.
class SmoothStream {
 public:
  explicit SmoothStream(std::size_t w) noexcept : w_(w), wf_(static_cast<double>(w)) {}
  double next(double x, double oldest) noexcept {
    if (w_ == 1) return x;
    if (seen_ < w_) {
      if (seen_ == 0 && is_nan(x)) return kernels::kNaN;  // before the first number
      s_ = s_ + x;
      if (++seen_ < w_) return kernels::kNaN;
    } else {
      s_ = s_ + x;
    }
    const double v = s_ / wf_;
    s_ = s_ - oldest;
    return v;
  }

 private:
  std::size_t w_, seen_ = 0;
  double wf_, s_ = 0.0;
};

// %K = the raw stochastic over `window` smoothed over k_window, %D = %K smoothed over d_window,
// and (WithHist) their difference. The raw values of a run of window extremes are computed at
// once, on vector lanes; then both averages advance together, cell by cell, so that their two
// chains of additions overlap. The raw values of the previous run that %K still needs to take
// out of its sum are carried in front of the current ones.
template <bool WithHist>
StochLines stochastic_lines(Span high, Span low, Span close, std::size_t window, std::size_t k_window,
                            std::size_t d_window) {
  const std::size_t n = close.size();
  // Every cell is written, the quiet NaN included.
  StochLines out{kernels::unfilled_series(n), kernels::unfilled_series(n),
                 WithHist ? kernels::unfilled_series(n) : Series{}};
  double* const k = out.k.data();
  double* const d = out.d.data();
  double* const hist = out.hist.data();
  const std::size_t carry = k_window - 1;
  std::vector<double> raw(carry + std::min(n, std::max(kernels::kExtremesRun, window)));
  SmoothStream k_line(k_window), d_line(d_window);
  kernels::rolling_max_min_runs(
      high, low, window, [&](std::size_t first, const double* hh, const double* ll, std::size_t count) {
        double* const r = raw.data();
        raw_stochastic_cells(hh, ll, close.data() + first, r + carry, count);
        for (std::size_t j = 0; j < count; ++j) {
          const std::size_t t = first + j;
          const double kv = k_line.next(r[carry + j], r[j]);
          k[t] = kv;
          const double dv = d_line.next(kv, t + 1 >= d_window ? k[t + 1 - d_window] : 0.0);
          d[t] = dv;
          if constexpr (WithHist) hist[t] = kv - dv;
        }
        std::copy(r + count, r + count + carry, r);
      });
  return out;
}

}  // namespace

std::optional<StochLines> stoch_lines(Span high, Span low, Span close, std::size_t k, std::size_t d,
                                      std::size_t smooth_k) {
  const std::size_t n = close.size();
  if (k == 0 || d == 0 || smooth_k == 0) return std::nullopt;
  // n < k + d + smooth_k - 2, written so that no sum of counts can wrap.
  if (n < k || n - k < d - 1 || n - k - (d - 1) < smooth_k - 1) return std::nullopt;
  return stochastic_lines<true>(high, low, close, k, smooth_k, d);
}

std::optional<StochRsiLines> stochrsi_lines(Span close, std::size_t length, std::size_t rsi_length,
                                            std::size_t k, std::size_t d) {
  const std::size_t n = close.size();
  if (length == 0 || k == 0 || d == 0) return std::nullopt;
  // n < max(k, d) + length + rsi_length - 1
  const std::size_t kd_max = std::max(k, d);
  if (n < kd_max || n - kd_max < length || n - kd_max - length < rsi_length - 1) {
    return std::nullopt;
  }
  std::optional<Series> r = rsi_series(close, rsi_length);
  if (!r) return std::nullopt;
  StochLines lines = stochastic_lines<false>(*r, *r, *r, length, k, d);
  return StochRsiLines{std::move(lines.k), std::move(lines.d)};
}

std::optional<Series> willr_series(Span high, Span low, Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length < 2 || length > n) return std::nullopt;
  // Every cell is written, the quiet NaN included.
  Series out = kernels::unfilled_series(n);
  double* const r = out.data();
  kernels::rolling_max_min_runs(
      high, low, length,
      [r, close](std::size_t first, const double* hh, const double* ll, std::size_t count) {
        willr_cells(hh, ll, close.data() + first, r + first, count);
      });
  return out;
}

std::optional<Series> cci_series(Span high, Span low, Span close, std::size_t length, double c) {
  const std::size_t n = close.size();
  if (length < 2 || length > n) return std::nullopt;
  Series tp = kernels::unfilled_series(n);  // every cell is written
  typical_prices(high.data(), low.data(), close.data(), tp.data(), n);

  // Each window's mean and mean deviation, summed anew from 0.0; the result replaces the
  // deviation row by row.
  Series means = kernels::unfilled_series(n);
  Series out = kernels::unfilled_series(n);
  kernels::window_mean_deviation(tp, length, 0.0, means.data(), out.data());
  kernels::nan_prefix(out, length - 1);
  cci_cells(tp.data() + (length - 1), means.data() + (length - 1), c, out.data() + (length - 1),
            n - (length - 1));
  return out;
}

namespace {

// Rows of cmo whose window sums are formed side by side, in vectors of four neighbouring rows:
// each row keeps its own two chains of additions, and sixteen rows give enough independent chains
// to keep the adders busy.
constexpr std::size_t kCmoRows = 16;

// The oscillator of one row from its two window sums; the quotient is formed for every row and
// masked off where the total is not positive (a selection the compiler would keep as a branch
// around the division), so that whole blocks of rows take this form at once.
inline double cmo_value(double su, double sd) noexcept {
  const double total = sd + su;
  const double q = (su - sd) / total * 100.0;
  return kernels::select_bits(total > 0.0, q, 0.0);
}

KD_SIMD_CLONES void cmo_rows(const double* __restrict up, const double* __restrict down, std::size_t n,
                             std::size_t length, double* __restrict out) {
  std::size_t t = length;
  for (; t + kCmoRows <= n; t += kCmoRows) {
    // Lane i of each vector is the row t + i (+ 4, 8, 12): it sums its window from the oldest
    // change on, starting at +0.0, as the single-row loop below does.
    Lanes u0{}, u1{}, u2{}, u3{}, d0{}, d1{}, d2{}, d3{};
    for (std::size_t j = t + 1 - length; j <= t; ++j) {
      u0 = u0 + Lanes::load(up + j);
      u1 = u1 + Lanes::load(up + j + 4);
      u2 = u2 + Lanes::load(up + j + 8);
      u3 = u3 + Lanes::load(up + j + 12);
      d0 = d0 + Lanes::load(down + j);
      d1 = d1 + Lanes::load(down + j + 4);
      d2 = d2 + Lanes::load(down + j + 8);
      d3 = d3 + Lanes::load(down + j + 12);
    }
    double su[kCmoRows];
    double sd[kCmoRows];
    u0.store(su);
    u1.store(su + 4);
    u2.store(su + 8);
    u3.store(su + 12);
    d0.store(sd);
    d1.store(sd + 4);
    d2.store(sd + 8);
    d3.store(sd + 12);
    for (std::size_t k = 0; k < kCmoRows; ++k) out[t + k] = cmo_value(su[k], sd[k]);
  }
  for (; t < n; ++t) {
    double su = 0.0;
    double sd = 0.0;
    for (std::size_t j = t + 1 - length; j <= t; ++j) {
      su = su + up[j];
      sd = sd + down[j];
    }
    out[t] = cmo_value(su, sd);
  }
}

}  // namespace

std::optional<Series> cmo_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length >= n) return std::nullopt;
  // Rises and sizes of falls per change; other changes (NaN included) count in neither sum, and
  // adding 0.0 to a sum that starts at +0.0 leaves it unchanged. Row 0 has no change and is
  // never read.
  Series up = kernels::unfilled_series(n);
  Series down = kernels::unfilled_series(n);
  up[0] = down[0] = 0.0;
  for (std::size_t t = 1; t < n; ++t) {
    const double delta = close[t] - close[t - 1];
    up[t] = delta > 0.0 ? delta : 0.0;
    down[t] = delta < 0.0 ? -delta : 0.0;
  }
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length);
  cmo_rows(up.data(), down.data(), n, length, out.data());
  return out;
}

namespace {

// Williams' weights of the short, medium and long averages, and their total.
constexpr double kUoWeights[3] = {4.0, 2.0, 1.0};
constexpr double kUoWeightTotal = 7.0;

}  // namespace

namespace {

// Bars per block of uo: the buying pressures and true ranges a block reads, and its running
// sums, live in working arrays of about this size instead of row-sized ones.
constexpr std::size_t kUoBlock = 512;

// The three windows' running sums of BP and TR, carried from block to block.
struct UoSums {
  std::size_t p[3];  // window lengths, ascending
  double bp[3], tr[3];
  std::size_t still;  // consecutive motionless bars (TR and BP exactly 0), capped at p[2]
};

// Steps the running sums over bars [t0, t1) and keeps each bar's six sums (sb[j][t - t0],
// sr[j][t - t0]); bp and tr hold the bars from `lo` on. A function of its own, not inlined: the
// sums then stay in registers for the whole block rather than compete with the caller's vector
// work.
__attribute__((noinline)) void uo_sum_block(UoSums& st, const double* bp, const double* tr, std::size_t t0,
                                            std::size_t t1, std::size_t lo, double* const sb[3],
                                            double* const sr[3]) {
  const std::size_t p0 = st.p[0], p1 = st.p[1], p2 = st.p[2];
  double b0 = st.bp[0], b1 = st.bp[1], b2 = st.bp[2], r0 = st.tr[0], r1 = st.tr[1], r2 = st.tr[2];
  std::size_t still = st.still;
  for (std::size_t t = t0; t < t1; ++t) {
    const double b = bp[t - lo];
    const double r = tr[t - lo];
    if (r == 0.0 && b == 0.0) {
      if (still < p2) ++still;
    } else {
      still = 0;
    }
    // A window of motionless bars sums to exactly 0, whatever rounding the running sums carried
    // in; otherwise the bar enters it, and the bar at t - p[j] + 1 (>= 1) leaves it before the
    // next step.
    auto enter = [&](double& sbp, double& str, std::size_t pj) {
      if (still >= pj) {
        sbp = 0.0;
        str = 0.0;
      } else {
        sbp = sbp + b;
        str = str + r;
      }
    };
    auto leave = [&](double& sbp, double& str, std::size_t pj) {
      if (still < pj && t >= pj) {
        sbp = sbp - bp[t + 1 - pj - lo];
        str = str - tr[t + 1 - pj - lo];
      }
    };
    enter(b0, r0, p0);
    enter(b1, r1, p1);
    enter(b2, r2, p2);
    const std::size_t i = t - t0;
    sb[0][i] = b0;
    sb[1][i] = b1;
    sb[2][i] = b2;
    sr[0][i] = r0;
    sr[1][i] = r1;
    sr[2][i] = r2;
    leave(b0, r0, p0);
    leave(b1, r1, p1);
    leave(b2, r2, p2);
  }
  st.bp[0] = b0;
  st.bp[1] = b1;
  st.bp[2] = b2;
  st.tr[0] = r0;
  st.tr[1] = r1;
  st.tr[2] = r2;
  st.still = still;
}

// The oscillator from one bar's sums (lane by lane, or one): each window with a positive TR sum
// adds its weighted ratio, shortest window first.
template <class V>
inline V uo_of(const V& b0, const V& b1, const V& b2, const V& r0, const V& r1, const V& r2) noexcept {
  V q = V{};
  V term = kUoWeights[0] * (b0 / r0) + q;
  q = blend(r0 > 0.0, term, q);
  term = kUoWeights[1] * (b1 / r1) + q;
  q = blend(r1 > 0.0, term, q);
  term = kUoWeights[2] * (b2 / r2) + q;
  q = blend(r2 > 0.0, term, q);
  return q / kUoWeightTotal * 100.0;
}

}  // namespace

KD_SIMD_CLONES std::optional<Series> uo_series(Span high, Span low, Span close, std::size_t fast,
                                               std::size_t medium, std::size_t slow) {
  const std::size_t n = close.size();
  std::size_t p[3] = {fast, medium, slow};
  std::sort(p, p + 3);
  if (p[0] == 0 || p[2] >= n) return std::nullopt;

  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, p[2]);
  // A block of bars [t0, t1) reads the pressures and ranges of [t0 + 1 - p[2], t1) (the bars that
  // leave its windows included); a block at least as long as that look-back keeps the work of
  // making them again at most twice the block's own.
  const std::size_t block = std::max(kUoBlock, p[2]);
  std::vector<double> bp(block + p[2]), tr(block + p[2]);
  std::vector<double> sums(6 * block);
  double* const sb[3] = {sums.data(), sums.data() + block, sums.data() + 2 * block};
  double* const sr[3] = {sums.data() + 3 * block, sums.data() + 4 * block, sums.data() + 5 * block};
  UoSums st{{p[0], p[1], p[2]}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0};
  kernels::for_each_block(1, n, block, [&](std::size_t t0, std::size_t t1) {
    const std::size_t lo = t0 > p[2] ? t0 + 1 - p[2] : 1;  // first bar held in bp/tr
    for (std::size_t x = lo; x < t1; ++x) {
      bp[x - lo] = close[x] - smaller_of(low[x], close[x - 1]);
      tr[x - lo] = kernels::true_range_at(high, low, close, x);
    }
    uo_sum_block(st, bp.data(), tr.data(), t0, t1, lo, sb, sr);
    // The oscillator of every bar of the block from p[2] on, four neighbouring bars per step:
    // their divisions share vector instructions, and each lane keeps its bar's own operations.
    const std::size_t u0 = std::max(t0, p[2]);
    const std::size_t i0 = u0 - t0;
    const std::size_t m = t1 > u0 ? t1 - u0 : 0;
    double* const res = out.data() + u0;
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
      const std::size_t k = i0 + i;
      uo_of(Lanes::load(sb[0] + k), Lanes::load(sb[1] + k), Lanes::load(sb[2] + k), Lanes::load(sr[0] + k),
            Lanes::load(sr[1] + k), Lanes::load(sr[2] + k))
          .store(res + i);
    }
    for (; i < m; ++i) {
      const std::size_t k = i0 + i;
      res[i] = uo_of(sb[0][k], sb[1][k], sb[2][k], sr[0][k], sr[1][k], sr[2][k]);
    }
  });
  return out;
}

namespace {

// Ehlers' Fisher transform: the position in the range is scaled by 0.66 and smoothed with the
// previous value weighted 0.67; the smoothed value is kept inside (-0.999, 0.999) so that the
// logarithm stays finite.
constexpr double kFisherScale = 0.66;
constexpr double kFisherCarry = 0.67;
constexpr double kFisherLimit = 0.99;
constexpr double kFisherClamp = 0.999;

}  // namespace

std::optional<FisherLines> fisher_lines(Span high, Span low, std::size_t length, std::size_t signal) {
  const std::size_t n = high.size();
  if (length == 0 || n < length || n < signal) return std::nullopt;
  Series mid = kernels::filled_series(n, 0.0);
  for (std::size_t t = 0; t < n; ++t) mid[t] = (high[t] + low[t]) * 0.5;
  const Series hh = kernels::rolling_max(mid, length, length);
  const Series ll = kernels::rolling_min(mid, length, length);

  FisherLines out{kernels::nan_series(n), kernels::nan_series(n)};
  double e = 0.0;
  double f = 0.0;
  for (std::size_t t = length - 1; t < n; ++t) {
    const double range = hh[t] - ll[t];
    const double x = range > 0.0 ? ((mid[t] - ll[t]) / range - 0.5) * kFisherScale : 0.0;
    e = e * kFisherCarry + x;
    if (e > kFisherLimit) e = kFisherClamp;
    if (e < -kFisherLimit) e = -kFisherClamp;
    f = f * 0.5 + std::log((e + 1.0) / (1.0 - e)) * 0.5;
    out.fisher[t] = f;
  }
  for (std::size_t t = signal; t < n; ++t) out.signal[t] = out.fisher[t - signal];
  return out;
}

std::optional<Series> cg_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length > n) return std::nullopt;
  std::vector<double> weight(length);  // the oldest value weighs `length`, the newest 1
  for (std::size_t k = 0; k < length; ++k) weight[k] = static_cast<double>(length - k);

  // Both sums of every window from 0.0, oldest value first; the result replaces the weighted one.
  Series out = kernels::unfilled_series(n);
  Series den = kernels::unfilled_series(n);
  kernels::window_dot(close, weight, 0.0, den.data(), out.data());
  kernels::nan_prefix(out, length - 1);
  std::size_t next_clean = 0;  // first window end after the latest NaN has left the window
  for (std::size_t t = length - 1; t < n; ++t) out[t] = -out[t] / den[t];
  // A window holding a NaN keeps the quiet NaN, whatever NaN it held.
  for (std::size_t t = 0; t < n; ++t) {
    if (is_nan(close[t])) next_clean = t + length;
    if (t + 1 >= length && t < next_clean) out[t] = kernels::kNaN;
  }
  return out;
}

}  // namespace kd::ta

// ---- compute functions: parameters in dispatch order, the routine, the builder ---------------

namespace kd::ta {

TaOutcome compute_rsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  auto v = rsi_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return rsi_result(*length, std::move(*v));
}

TaOutcome compute_stoch(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto k = param_int(p, row, "k", 1);
  if (!k) return k.error();
  auto d = param_int(p, row, "d", 1);
  if (!d) return d.error();
  auto smooth_k = param_int(p, row, "smooth_k", 1);
  if (!smooth_k) return smooth_k.error();
  auto r = stoch_lines(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"), *k, *d,
                       *smooth_k);
  if (!r) return NoResult{};
  return stoch_result(*k, *d, *smooth_k, std::move(r->k), std::move(r->d), std::move(r->hist));
}

TaOutcome compute_stochrsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto rsi_length = param_int(p, row, "rsi_length", 2);
  if (!rsi_length) return rsi_length.error();
  auto k = param_int(p, row, "k", 1);
  if (!k) return k.error();
  auto d = param_int(p, row, "d", 1);
  if (!d) return d.error();
  auto r = stochrsi_lines(input_column(in, "close"), *length, *rsi_length, *k, *d);
  if (!r) return NoResult{};
  return stochrsi_result(*length, *rsi_length, *k, *d, std::move(r->k), std::move(r->d));
}

TaOutcome compute_cci(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  auto c = param_number(p, row, "c");
  if (!c) return c.error();
  auto v = cci_series(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"), *length,
                      c->as_float());
  if (!v) return NoResult{};
  return cci_result(*length, *c, std::move(*v));
}

TaOutcome compute_willr(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 2);
  if (!length) return length.error();
  auto v =
      willr_series(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return willr_result(*length, std::move(*v));
}

TaOutcome compute_cmo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = cmo_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return cmo_result(*length, std::move(*v));
}

TaOutcome compute_uo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast = param_int(p, row, "fast", 1);
  if (!fast) return fast.error();
  auto medium = param_int(p, row, "medium", 1);
  if (!medium) return medium.error();
  auto slow = param_int(p, row, "slow", 1);
  if (!slow) return slow.error();
  auto v = uo_series(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"), *fast,
                     *medium, *slow);
  if (!v) return NoResult{};
  return uo_result(*fast, *medium, *slow, std::move(*v));
}

TaOutcome compute_fisher(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto signal = param_int(p, row, "signal", 1);
  if (!signal) return signal.error();
  auto r = fisher_lines(input_column(in, "high"), input_column(in, "low"), *length, *signal);
  if (!r) return NoResult{};
  return fisher_result(*length, *signal, std::move(r->fisher), std::move(r->signal));
}

TaOutcome compute_cg(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = cg_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return cg_result(*length, std::move(*v));
}

}  // namespace kd::ta
