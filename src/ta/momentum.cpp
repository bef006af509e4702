// The momentum group: the bounded oscillators (rsi, the stochastics, willr, cci, cmo, uo,
// fisher, cg) and the differences of prices and of moving averages (mom, roc, ao, tsi, kst,
// macd). Each indicator's routine, its compute function (the checked call to the routine to the
// result) and the names of its result are together here, in table order. rsi and uo run in one
// pass with running values; cci, cmo and cg sum every window anew, oldest first, so each value
// depends only on its own window.
#include <algorithm>
#include <bit>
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
using kernels::Lanes;
using kernels::smaller_of;

using Span = std::span<const double>;  // a borrowed input series

// Relative tolerance under which a range, a deviation or a distance counts as zero: a range
// that differs from zero only by the rounding of its two ends (about 45 ulps) is flat.
constexpr double kFlatTolerance = 1e-14;

inline bool is_nan(double v) noexcept { return v != v; }

// Rows per block of the fused loops: their running sums wait in arrays of this size so that the
// divisions are done several rows at a time, away from the chains of additions.
constexpr std::size_t kBlock = 128;

// Numbers no larger than this in magnitude keep every running sum below of a series that memory
// can hold (under 1e17 rows) finite: 2 * rows * 1e290 < 1.8e308, the largest double. Sums of such
// numbers never meet a NaN, and then the order in which the processor takes the two operands of
// an addition, which decides which NaN a sum of two NaNs keeps, cannot show in a result.
constexpr double kPlainLimit = 1e290;

// True when x[from, to) holds only numbers within kPlainLimit (no NaN, no infinity).
KD_SIMD_CLONES bool plain_numbers(const double* x, std::size_t from, std::size_t to) {
  // On the bits: without its sign, a double orders as its bit pattern read as an integer, and NaN
  // and the infinities lie above every finite number. Integer comparisons go several to an
  // instruction, where the floating-point ones were kept one row at a time.
  constexpr std::uint64_t kMagnitude = 0x7FFF'FFFF'FFFF'FFFF;
  const std::uint64_t limit = std::bit_cast<std::uint64_t>(kPlainLimit);
  std::uint64_t outside = 0;
  for (std::size_t t = from; t < to; ++t)
    outside |= (std::bit_cast<std::uint64_t>(x[t]) & kMagnitude) > limit;
  return outside == 0;
}

// v[i] = v[i] / d for i in [0, count), several cells per instruction where the processor allows.
KD_SIMD_CLONES void divide_rows(double* __restrict v, std::size_t count, double d) {
  for (std::size_t i = 0; i < count; ++i) v[i] = v[i] / d;
}

// sma_series applied from the first number of a series, fed a block of rows at a time so that
// several of them can advance side by side: the running sum starts at the first number, takes
// w - 1 values, and from then on each row adds its value, is written, and drops the oldest value,
// the operations of sma_series in the same order.
class SmaFromFirstStream {
 public:
  explicit SmaFromFirstStream(std::size_t w) noexcept : w_(w), wf_(static_cast<double>(w)) {}

  // Rows [from, to) of x: out[t - from] gets the running sum where the average is defined and
  // the quiet NaN before. Returns the first row given a sum; every later row of the block has one.
  std::size_t feed(const double* x, std::size_t from, std::size_t to, double* out) noexcept {
    std::size_t t = from;
    for (; t < to && !steady_; ++t) {
      if (!started_ && x[t] != x[t]) {
        out[t - from] = kernels::kNaN;
        continue;
      }
      started_ = true;
      if (seen_ + 1 >= w_) {
        steady_ = true;
        break;
      }
      s_ = s_ + x[t];
      ++seen_;
      out[t - from] = kernels::kNaN;
    }
    const std::size_t first = t;
    for (; t < to; ++t) out[t - from] = step(x, t);
    return first;
  }
  // One row once the sum holds its window.
  double step(const double* x, std::size_t t) noexcept {
    s_ = s_ + x[t];
    const double sum = s_;
    s_ = s_ - x[t + 1 - w_];
    return sum;
  }
  bool steady() const noexcept { return steady_; }
  double window() const noexcept { return wf_; }
  std::size_t length() const noexcept { return w_; }
  // The running sum, for a loop that steps several steady streams itself (as step() does).
  double& sum() noexcept { return s_; }

 private:
  std::size_t w_;
  double wf_;
  std::size_t seen_ = 0;
  bool started_ = false, steady_ = false;
  double s_ = 0.0;
};

Series sma_from_first(std::span<const double> x, std::size_t w) {
  return kernels::from_first_number(x, [w](Span s) { return kernels::sma_series(s, w); });
}

}  // namespace

// ---- rsi -------------------------------------------------------------------------------------

namespace {

KD_ROUTINE std::optional<Series> rsi_series(Span close, std::size_t length) {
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

}  // namespace

TaOutcome compute_rsi(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(rsi_series(call.column("close"), length), "RSI", category::kMomentum, length);
}

// ---- stoch and stochrsi ----------------------------------------------------------------------

namespace {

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

struct StochLines {
  Series k, d, hist;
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

KD_ROUTINE std::optional<StochLines> stoch_lines(Span high, Span low, Span close, std::size_t k,
                                                 std::size_t d, std::size_t smooth_k) {
  const std::size_t n = close.size();
  if (k == 0 || d == 0 || smooth_k == 0) return std::nullopt;
  // n < k + d + smooth_k - 2, written so that no sum of counts can wrap.
  if (n < k || n - k < d - 1 || n - k - (d - 1) < smooth_k - 1) return std::nullopt;
  return stochastic_lines<true>(high, low, close, k, smooth_k, d);
}

struct StochRsiLines {
  Series k, d;
};

KD_ROUTINE std::optional<StochRsiLines> stochrsi_lines(Span close, std::size_t length, std::size_t rsi_length,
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

}  // namespace

TaOutcome compute_stoch(const Call& call) {
  const std::uint64_t k = call.count("k");
  const std::uint64_t d = call.count("d");
  const std::uint64_t smooth_k = call.count("smooth_k");
  auto r = stoch_lines(call.column("high"), call.column("low"), call.column("close"), k, d, smooth_k);
  if (!r) return NoResult{};
  const std::string sfx = suffix(k, d, smooth_k);
  return frame_result(
      "STOCH" + sfx, category::kMomentum,
      columns(float_column("STOCHk" + sfx, std::move(r->k)), float_column("STOCHd" + sfx, std::move(r->d)),
              float_column("STOCHh" + sfx, std::move(r->hist))));
}

TaOutcome compute_stochrsi(const Call& call) {
  const std::uint64_t length = call.count("length");
  const std::uint64_t rsi_length = call.count("rsi_length");
  const std::uint64_t k = call.count("k");
  const std::uint64_t d = call.count("d");
  auto r = stochrsi_lines(call.column("close"), length, rsi_length, k, d);
  if (!r) return NoResult{};
  const std::string sfx = suffix(length, rsi_length, k, d);
  return frame_result("STOCHRSI" + sfx, category::kMomentum,
                      columns(float_column("STOCHRSIk" + sfx, std::move(r->k)),
                              float_column("STOCHRSId" + sfx, std::move(r->d))));
}

TaOutcome compute_mom(const Call& call) {
  const std::uint64_t length = call.count("length");
  const auto close = call.column("close");
  // The kernel writes whatever its window allows: too few rows is decided here.
  if (rows_at_most(close.size(), wide(length))) return NoResult{};
  return named_series("MOM", category::kMomentum, kernels::diff_series(close, length), length);
}

// ---- roc -------------------------------------------------------------------------------------

namespace {

// The rate of change of rows [from, to); the quotient is formed for every row and masked off where
// the base is zero (a selection the compiler would keep as a branch around the division), so that
// several rows take this form at once.
KD_SIMD_CLONES void roc_rows(const double* __restrict close, std::size_t from, std::size_t to,
                             std::size_t length, double* __restrict out) {
  for (std::size_t t = from; t < to; ++t) {
    const double base = close[t - length];
    const double q = (close[t] / base - 1.0) * 100.0;
    out[t] = kernels::select_bits(base == 0.0, 0.0, q);
  }
}

// (close[t] / close[t - length] - 1) x 100, 0 on a zero base (also behind kst).
KD_ROUTINE std::optional<Series> roc_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length >= n) return std::nullopt;
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length);
  roc_rows(close.data(), length, n, length, out.data());
  return out;
}

}  // namespace

TaOutcome compute_roc(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(roc_series(call.column("close"), length), "ROC", category::kMomentum, length);
}

// ---- ao: fast - slow average of the median price; the periods are ordered, and the ordered
// pair names the result ----

namespace {

// The median prices of rows [from, to) into out[0, to - from).
KD_SIMD_CLONES void mid_rows(const double* __restrict high, const double* __restrict low, std::size_t from,
                             std::size_t to, double* __restrict out) {
  for (std::size_t t = from; t < to; ++t) out[t - from] = (high[t] + low[t]) * 0.5;
}

// fast - slow of ao from the running sums of its two averages.
KD_SIMD_CLONES void ao_rows(const double* __restrict fast, const double* __restrict slow, double fw,
                            double sw, std::size_t count, double* __restrict out) {
  for (std::size_t k = 0; k < count; ++k) out[k] = fast[k] / fw - slow[k] / sw;
}

// Routines that take a fast and a slow period order them and report the ordered pair, which
// names their columns.
struct AoSeries {
  Series values;
  std::size_t fast = 0, slow = 0;
};

// ao and kst in separate passes over whole series, for data with NaN, infinities or huge
// numbers: there each addition of the running sums keeps the NaN that sma_series keeps.
AoSeries ao_by_passes(Span high, Span low, std::size_t a, std::size_t b) {
  const std::size_t n = high.size();
  Series mid = kernels::unfilled_series(n);
  for (std::size_t t = 0; t < n; ++t) mid[t] = (high[t] + low[t]) * 0.5;
  const Series fast_ma = kernels::sma_series(mid, a);
  const Series slow_ma = kernels::sma_series(mid, b);
  AoSeries out{kernels::unfilled_series(n), a, b};  // every cell is written
  for (std::size_t t = 0; t < n; ++t) out.values[t] = fast_ma[t] - slow_ma[t];
  return out;
}

KD_ROUTINE std::optional<AoSeries> ao_series(Span high, Span low, std::size_t fast, std::size_t slow) {
  const std::size_t n = high.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a == 0 || n < b) return std::nullopt;
  if (!plain_numbers(high.data(), 0, n) || !plain_numbers(low.data(), 0, n))
    return ao_by_passes(high, low, a, b);
  // The two running sums of sma_series advance side by side over a block of median prices.
  // The price an average drops is formed again where it is dropped (the same operations give the
  // same bits).
  const auto mid = [&](std::size_t j) { return (high[j] + low[j]) * 0.5; };
  AoSeries out{kernels::unfilled_series(n), a, b};  // every cell is written
  const double af = static_cast<double>(a);
  const double bf = static_cast<double>(b);
  double sa = 0.0;
  double sb = 0.0;
  double mb[kBlock];
  double fs[kBlock];
  double ss[kBlock];
  for (const auto [from, to] : kernels::blocks(0, n, kBlock)) {
    mid_rows(high.data(), low.data(), from, to, mb);
    std::size_t t = from;
    // Before row a - 1 neither average is defined: the quiet NaN.
    for (; t < to && t + 1 < a; ++t) {
      sa = sa + mb[t - from];
      sb = sb + mb[t - from];
      out.values[t] = kernels::kNaN;
    }
    // Before row b - 1 the slow average is the quiet NaN.
    for (; t < to && t + 1 < b; ++t) {
      sa = sa + mb[t - from];
      const double fa = sa / af;
      sa = sa - mid(t + 1 - a);
      sb = sb + mb[t - from];
      out.values[t] = fa - kernels::kNaN;
    }
    const std::size_t first = t;
    for (; t < to; ++t) {
      sa = sa + mb[t - from];
      sb = sb + mb[t - from];
      fs[t - from] = sa;
      ss[t - from] = sb;
      sa = sa - mid(t + 1 - a);
      sb = sb - mid(t + 1 - b);
    }
    ao_rows(fs + (first - from), ss + (first - from), af, bf, to - first, out.values.data() + first);
  }
  return out;
}

}  // namespace

TaOutcome compute_ao(const Call& call) {
  auto r = ao_series(call.column("high"), call.column("low"), call.count("fast"), call.count("slow"));
  if (!r) return NoResult{};
  return named_series("AO", category::kMomentum, std::move(r->values), r->fast, r->slow);
}

// ---- cci -------------------------------------------------------------------------------------

namespace {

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

KD_ROUTINE std::optional<Series> cci_series(Span high, Span low, Span close, std::size_t length, double c) {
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

}  // namespace

TaOutcome compute_cci(const Call& call) {
  const std::uint64_t length = call.count("length");
  const NumberParam& c = call.number("c");
  return named_series_or_none(
      cci_series(call.column("high"), call.column("low"), call.column("close"), length, c.as_float()), "CCI",
      category::kMomentum, length, c);
}

// ---- willr -----------------------------------------------------------------------------------

namespace {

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

KD_ROUTINE std::optional<Series> willr_series(Span high, Span low, Span close, std::size_t length) {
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

}  // namespace

TaOutcome compute_willr(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(
      willr_series(call.column("high"), call.column("low"), call.column("close"), length), "WILLR",
      category::kMomentum, length);
}

// ---- tsi: the periods are ordered, and the ordered pair names the result ---------------------

namespace {

struct TsiLines {
  Series tsi, signal;
  std::size_t fast = 0, slow = 0;
};

KD_FMA_CLONES std::optional<TsiLines> tsi_lines(Span close, std::size_t fast, std::size_t slow,
                                                std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t a = std::min(fast, slow);  // second smoothing
  const std::size_t b = std::max(fast, slow);  // first smoothing
  if (a == 0 || signal == 0 || n < b || n - b < a) return std::nullopt;

  // The four smoothings and the signal run side by side in one pass; each stream gives the
  // values that ema_from_first gives over the whole series before it.
  kernels::EmaFromFirstNumber num1(b), num2(a), den1(b), den2(a), sig(signal);
  TsiLines out{kernels::nan_series(n), kernels::nan_series(n), a, b};
  bool any = false;
  double last = kernels::kNaN;  // a zero denominator repeats the previous value
  // The row's values from its two smoothed changes: the signal's input is returned.
  const auto row = [&](std::size_t t, double num, double den) {
    double value = kernels::kNaN;
    if (num == num && den == den) {
      if (den != 0.0) last = num * 100.0 / den;
      value = last;
      out.tsi[t] = last;
      any = any || last == last;
    }
    return value;
  };
  // Once every stream holds its seed, next() is update() (for windows of two rows or more). Only
  // for plain prices: there no update meets two NaNs, whose order of operands would decide
  // which one the result keeps.
  const bool steady_form = a >= 2 && signal >= 2 && plain_numbers(close.data(), 0, n);
  std::size_t t = 0;
  for (; t < n; ++t) {
    // The change is NaN at the first row.
    const double delta = t == 0 ? kernels::kNaN : close[t] - close[t - 1];
    const double num = num2.next(num1.next(delta));
    const double den = den2.next(den1.next(t == 0 ? kernels::kNaN : std::fabs(delta)));
    out.signal[t] = sig.next(row(t, num, den));
    if (steady_form && num1.seeded() && num2.seeded() && den1.seeded() && den2.seeded() && sig.seeded())
      break;
  }
  // Every stream seeded: the five updates alone, the same operations as above.
  for (++t; t < n; ++t) {
    const double delta = close[t] - close[t - 1];
    const double num = num2.update(num1.update(delta));
    const double den = den2.update(den1.update(std::fabs(delta)));
    out.signal[t] = sig.update(row(t, num, den));
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

TaOutcome compute_tsi(const Call& call) {
  const std::uint64_t signal = call.count("signal");
  auto r = tsi_lines(call.column("close"), call.count("fast"), call.count("slow"), signal);
  if (!r) return NoResult{};
  const std::string sfx = suffix(r->fast, r->slow, signal);
  return frame_result("TSI" + sfx, category::kMomentum,
                      columns(float_column("TSI" + sfx, std::move(r->tsi)),
                              float_column("TSIs" + sfx, std::move(r->signal))));
}

// ---- cmo -------------------------------------------------------------------------------------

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

KD_ROUTINE std::optional<Series> cmo_series(Span close, std::size_t length) {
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

}  // namespace

TaOutcome compute_cmo(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(cmo_series(call.column("close"), length), "CMO", category::kMomentum, length);
}

// ---- uo: the three periods may come in any order ---------------------------------------------

namespace {

// Williams' weights of the short, medium and long averages, and their total.
constexpr double kUoWeights[3] = {4.0, 2.0, 1.0};
constexpr double kUoWeightTotal = 7.0;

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
  for (const auto [t0, t1] : kernels::blocks(1, n, block)) {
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
  }
  return out;
}

}  // namespace

TaOutcome compute_uo(const Call& call) {
  const std::uint64_t fast = call.count("fast");
  const std::uint64_t medium = call.count("medium");
  const std::uint64_t slow = call.count("slow");
  return named_series_or_none(
      uo_series(call.column("high"), call.column("low"), call.column("close"), fast, medium, slow), "UO",
      category::kMomentum, fast, medium, slow);
}

// ---- fisher ----------------------------------------------------------------------------------

namespace {

// Ehlers' Fisher transform: the position in the range is scaled by 0.66 and smoothed with the
// previous value weighted 0.67; the smoothed value is kept inside (-0.999, 0.999) so that the
// logarithm stays finite.
constexpr double kFisherScale = 0.66;
constexpr double kFisherCarry = 0.67;
constexpr double kFisherLimit = 0.99;
constexpr double kFisherClamp = 0.999;

struct FisherLines {
  Series fisher, signal;
};

KD_ROUTINE std::optional<FisherLines> fisher_lines(Span high, Span low, std::size_t length,
                                                   std::size_t signal) {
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

}  // namespace

TaOutcome compute_fisher(const Call& call) {
  const std::uint64_t length = call.count("length");
  const std::uint64_t signal = call.count("signal");
  auto r = fisher_lines(call.column("high"), call.column("low"), length, signal);
  if (!r) return NoResult{};
  const std::string sfx = suffix(length, signal);
  return frame_result("FISHERT" + sfx, category::kMomentum,
                      columns(float_column("FISHERT" + sfx, std::move(r->fisher)),
                              float_column("FISHERTs" + sfx, std::move(r->signal))));
}

// ---- cg --------------------------------------------------------------------------------------

namespace {

KD_ROUTINE std::optional<Series> cg_series(Span close, std::size_t length) {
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

}  // namespace

TaOutcome compute_cg(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(cg_series(call.column("close"), length), "CG", category::kMomentum, length);
}

// ---- kst -------------------------------------------------------------------------------------

namespace {

// Five steady running sums stepped side by side over m rows, as SmaFromFirstStream::step does:
// sum j adds add[j][k], is written to put[j][k], and drops drop[j][k]. A function of its own, not
// inlined: the sums and the fifteen pointers then stay in registers for the whole block.
__attribute__((noinline)) void five_chains(double (&s)[5], const double* const (&add)[5],
                                           const double* const (&drop)[5], double* const (&put)[5],
                                           std::size_t m) noexcept {
  double s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4];
  const double *a0 = add[0], *a1 = add[1], *a2 = add[2], *a3 = add[3], *a4 = add[4];
  const double *d0 = drop[0], *d1 = drop[1], *d2 = drop[2], *d3 = drop[3], *d4 = drop[4];
  double *p0 = put[0], *p1 = put[1], *p2 = put[2], *p3 = put[3], *p4 = put[4];
  for (std::size_t k = 0; k < m; ++k) {
    s0 = s0 + a0[k];
    p0[k] = s0;
    s0 = s0 - d0[k];
    s1 = s1 + a1[k];
    p1[k] = s1;
    s1 = s1 - d1[k];
    s2 = s2 + a2[k];
    p2[k] = s2;
    s2 = s2 - d2[k];
    s3 = s3 + a3[k];
    p3[k] = s3;
    s3 = s3 - d3[k];
    s4 = s4 + a4[k];
    p4[k] = s4;
    s4 = s4 - d4[k];
  }
  s[0] = s0;
  s[1] = s1;
  s[2] = s2;
  s[3] = s3;
  s[4] = s4;
}

// The four averages of kst from their running sums, weighted and added as one row always was.
KD_SIMD_CLONES void kst_rows(const double* __restrict s0, const double* __restrict s1,
                             const double* __restrict s2, const double* __restrict s3, const double (&w)[4],
                             std::size_t count, double* __restrict out) {
  for (std::size_t k = 0; k < count; ++k) {
    const double a0 = s0[k] / w[0];
    const double a1 = s1[k] / w[1];
    const double a2 = s2[k] / w[2];
    const double a3 = s3[k] / w[3];
    out[k] = a3 * 4.0 + (a2 * 3.0 + (a1 * 2.0 + a0));
  }
}

struct KstLines {
  Series kst, signal;
};

KstLines kst_by_passes(Span close, const std::size_t (&roc)[4], const std::size_t (&sma)[4],
                       std::size_t signal) {
  const std::size_t n = close.size();

  Series s[4];
  for (int i = 0; i < 4; ++i) {
    std::optional<Series> r = roc_series(close, roc[i]);
    s[i] = r ? sma_from_first(*r, sma[i]) : kernels::nan_series(n);
  }
  KstLines out{kernels::unfilled_series(n), {}};  // every cell is written
  for (std::size_t t = 0; t < n; ++t) {
    out.kst[t] = s[3][t] * 4.0 + (s[2][t] * 3.0 + (s[1][t] * 2.0 + s[0][t]));
  }
  out.signal = sma_from_first(out.kst, signal);
  return out;
}

KD_ROUTINE std::optional<KstLines> kst_lines(Span close, const std::size_t (&roc)[4],
                                             const std::size_t (&sma)[4], std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t roc_max = *std::max_element(roc, roc + 4);
  const std::size_t sma_max = *std::max_element(sma, sma + 4);
  if (n < roc_max || n - roc_max < sma_max) return std::nullopt;
  if (*std::min_element(sma, sma + 4) == 0 || signal == 0) return std::nullopt;

  // The rates of change first (roc_max < n, so each has rows), then the four averages, the
  // weighted sum and the signal advance a block of rows at a time in one pass.
  Series r[4];
  for (int i = 0; i < 4; ++i) {
    r[i] = kernels::unfilled_series(n);
    kernels::nan_prefix(r[i], roc[i]);
    roc_rows(close.data(), roc[i], n, roc[i], r[i].data());
  }
  if (!(plain_numbers(r[0].data(), roc[0], n) && plain_numbers(r[1].data(), roc[1], n) &&
        plain_numbers(r[2].data(), roc[2], n) && plain_numbers(r[3].data(), roc[3], n))) {
    for (Series& rates : r) rates = Series();
    return kst_by_passes(close, roc, sma, signal);
  }
  SmaFromFirstStream ma[4] = {SmaFromFirstStream(sma[0]), SmaFromFirstStream(sma[1]),
                              SmaFromFirstStream(sma[2]), SmaFromFirstStream(sma[3])};
  const double w[4] = {ma[0].window(), ma[1].window(), ma[2].window(), ma[3].window()};
  SmaFromFirstStream sig(signal);
  KstLines out{kernels::unfilled_series(n), kernels::unfilled_series(n)};  // every cell is written
  const double* const kst = out.kst.data();
  double* const sig_out = out.signal.data();
  // The signal of rows [from, to) of kst, its stream not yet steady or on its own.
  const auto signal_rows = [&](std::size_t from, std::size_t to) {
    const std::size_t first = sig.feed(kst, from, to, sig_out + from);
    divide_rows(sig_out + first, to - first, sig.window());
  };
  double sums[4][kBlock];
  // The signal trails by one block: the kst rows of the previous block wait for it.
  std::size_t wait_from = 0;
  std::size_t wait_to = 0;
  for (const auto [from, to] : kernels::blocks(0, n, kBlock)) {
    if (ma[0].steady() && ma[1].steady() && ma[2].steady() && ma[3].steady() && sig.steady()) {
      // The usual case: five independent chains of additions in one loop, the signal's over the
      // previous block (at least as long as this one: only the last block may be short).
      const std::size_t m = to - from;
      double s[5] = {ma[0].sum(), ma[1].sum(), ma[2].sum(), ma[3].sum(), sig.sum()};
      const double* const add[5] = {r[0].data() + from, r[1].data() + from, r[2].data() + from,
                                    r[3].data() + from, kst + wait_from};
      // Steady streams are past their first window: the rows they drop are rows of the series.
      const double* const drop[5] = {r[0].data() + (from + 1 - sma[0]), r[1].data() + (from + 1 - sma[1]),
                                     r[2].data() + (from + 1 - sma[2]), r[3].data() + (from + 1 - sma[3]),
                                     kst + (wait_from + 1 - signal)};
      double* const put[5] = {sums[0], sums[1], sums[2], sums[3], sig_out + wait_from};
      five_chains(s, add, drop, put, m);
      for (int i = 0; i < 4; ++i) ma[i].sum() = s[i];
      sig.sum() = s[4];
      for (std::size_t t = wait_from + m; t < wait_to; ++t) sig_out[t] = sig.step(kst, t);
      divide_rows(sig_out + wait_from, wait_to - wait_from, sig.window());
    } else {
      for (int i = 0; i < 4; ++i) ma[i].feed(r[i].data(), from, to, sums[i]);
      signal_rows(wait_from, wait_to);
    }
    kst_rows(sums[0], sums[1], sums[2], sums[3], w, to - from, out.kst.data() + from);
    wait_from = from;
    wait_to = to;
  }
  signal_rows(wait_from, wait_to);
  return out;
}

}  // namespace

TaOutcome compute_kst(const Call& call) {
  static constexpr std::string_view kRocNames[4] = {"roc1", "roc2", "roc3", "roc4"};
  static constexpr std::string_view kSmaNames[4] = {"sma1", "sma2", "sma3", "sma4"};
  std::size_t rocs[4];
  std::size_t smas[4];
  for (int i = 0; i < 4; ++i) {
    rocs[i] = call.count(kRocNames[i]);
    smas[i] = call.count(kSmaNames[i]);
  }
  const std::uint64_t signal = call.count("signal");
  auto r = kst_lines(call.column("close"), rocs, smas, signal);
  if (!r) return NoResult{};
  const std::string line =
      "KST" + suffix(rocs[0], rocs[1], rocs[2], rocs[3], smas[0], smas[1], smas[2], smas[3]);
  return frame_result(line + suffix(signal), category::kMomentum,
                      columns(float_column(line, std::move(r->kst)),
                              float_column("KSTs" + suffix(signal), std::move(r->signal))));
}

// ---- macd: the periods are ordered, and the ordered pair names the result --------------------

namespace {

struct MacdLines {
  Series macd, histogram, signal;
  std::size_t fast = 0, slow = 0;
};

KD_FMA_CLONES std::optional<MacdLines> macd_lines(Span close, std::size_t fast, std::size_t slow,
                                                  std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a < 2 || signal == 0) return std::nullopt;
  if (n < b || n - b < signal - 1) return std::nullopt;  // n < signal + b - 1

  // The two averages and the signal run side by side in one pass: three independent chains of
  // updates instead of three passes, each value computed as its own ema_series would.
  // Every row from b - 1 on is written below (the signal's own warm-up as NaN).
  MacdLines out{kernels::unfilled_series(n), kernels::unfilled_series(n), kernels::unfilled_series(n), a, b};
  for (Series* line : {&out.macd, &out.histogram, &out.signal}) kernels::nan_prefix(*line, b - 1);
  kernels::EmaStream slow_ma(b);
  // The fast average starts b - a rows late, so both are seeded over windows that end at b - 1.
  kernels::EmaStream fast_ma(a);
  kernels::EmaFromFirstNumber signal_ma(signal);
  for (std::size_t t = 0; t + 1 < b; ++t) {
    slow_ma.next(close[t]);
    if (t >= b - a) fast_ma.next(close[t]);
  }
  std::size_t t = b - 1;
  for (; t < n; ++t) {
    const double line = fast_ma.next(close[t]) - slow_ma.next(close[t]);
    const double sig = signal == 1 ? line : signal_ma.next(line);
    out.macd[t] = line;
    out.signal[t] = sig;
    out.histogram[t] = line - sig;
    if (signal > 1 && signal_ma.seeded()) break;
  }
  // Every average seeded: the three updates alone, the same operations as above.
  for (++t; t < n; ++t) {
    const double line = fast_ma.update(close[t]) - slow_ma.update(close[t]);
    const double sig = signal == 1 ? line : signal_ma.update(line);
    out.macd[t] = line;
    out.signal[t] = sig;
    out.histogram[t] = line - sig;
  }
  return out;
}

}  // namespace

TaOutcome compute_macd(const Call& call) {
  const std::uint64_t signal = call.count("signal");
  auto r = macd_lines(call.column("close"), call.count("fast"), call.count("slow"), signal);
  if (!r) return NoResult{};
  const std::string sfx = suffix(r->fast, r->slow, signal);
  return frame_result("MACD" + sfx, category::kMomentum,
                      columns(float_column("MACD" + sfx, std::move(r->macd)),
                              float_column("MACDh" + sfx, std::move(r->histogram)),
                              float_column("MACDs" + sfx, std::move(r->signal))));
}

}  // namespace kd::ta
