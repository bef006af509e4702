// Momentum differences and moving-average oscillators: rate of change, the awesome oscillator,
// TSI, KST and MACD. All are linear in the number of rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/momentum.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

// Rows per block of the fused loops: their running sums wait in arrays of this size so that the
// divisions are done several rows at a time, away from the chains of additions.
constexpr std::size_t kBlock = 128;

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

// v[i] = v[i] / d for i in [0, count), several cells per instruction where the processor allows.
KD_SIMD_CLONES void divide_rows(double* __restrict v, std::size_t count, double d) {
  for (std::size_t i = 0; i < count; ++i) v[i] = v[i] / d;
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

Series sma_from_first(std::span<const double> x, std::size_t w) {
  return kernels::from_first_number(x, [w](Span s) { return kernels::sma_series(s, w); });
}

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

}  // namespace

std::optional<Series> roc_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length >= n) return std::nullopt;
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length);
  roc_rows(close.data(), length, n, length, out.data());
  return out;
}

std::optional<AoSeries> ao_series(Span high, Span low, std::size_t fast, std::size_t slow) {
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
  kernels::for_each_block(0, n, kBlock, [&](std::size_t from, std::size_t to) {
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
  });
  return out;
}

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

std::optional<KstLines> kst_lines(Span close, const std::size_t (&roc)[4], const std::size_t (&sma)[4],
                                  std::size_t signal) {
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
  kernels::for_each_block(0, n, kBlock, [&](std::size_t from, std::size_t to) {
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
  });
  signal_rows(wait_from, wait_to);
  return out;
}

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

}  // namespace kd::ta

// ---- compute functions: parameters in dispatch order, the routine, the builder ---------------

namespace kd::ta {

TaOutcome compute_roc(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length = param_int(p, row, "length", 1);
  if (!length) return length.error();
  auto v = roc_series(input_column(in, "close"), *length);
  if (!v) return NoResult{};
  return roc_result(*length, std::move(*v));
}

TaOutcome compute_ao(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast = param_int(p, row, "fast", 1);
  if (!fast) return fast.error();
  auto slow = param_int(p, row, "slow", 1);
  if (!slow) return slow.error();
  auto r = ao_series(input_column(in, "high"), input_column(in, "low"), *fast, *slow);
  if (!r) return NoResult{};
  return ao_result(r->fast, r->slow, std::move(r->values));
}

TaOutcome compute_tsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast = param_int(p, row, "fast", 1);
  if (!fast) return fast.error();
  auto slow = param_int(p, row, "slow", 1);
  if (!slow) return slow.error();
  auto signal = param_int(p, row, "signal", 1);
  if (!signal) return signal.error();
  auto r = tsi_lines(input_column(in, "close"), *fast, *slow, *signal);
  if (!r) return NoResult{};
  return tsi_result(r->fast, r->slow, *signal, std::move(r->tsi), std::move(r->signal));
}

TaOutcome compute_kst(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  static constexpr std::string_view kRocNames[4] = {"roc1", "roc2", "roc3", "roc4"};
  static constexpr std::string_view kSmaNames[4] = {"sma1", "sma2", "sma3", "sma4"};
  std::uint64_t rocs[4];
  std::uint64_t smas[4];
  for (int i = 0; i < 4; ++i) {
    auto v = param_int(p, row, kRocNames[i], 1);
    if (!v) return v.error();
    rocs[i] = *v;
  }
  for (int i = 0; i < 4; ++i) {
    auto v = param_int(p, row, kSmaNames[i], 1);
    if (!v) return v.error();
    smas[i] = *v;
  }
  auto signal = param_int(p, row, "signal", 1);
  if (!signal) return signal.error();
  const std::size_t roc_windows[4] = {rocs[0], rocs[1], rocs[2], rocs[3]};
  const std::size_t sma_windows[4] = {smas[0], smas[1], smas[2], smas[3]};
  auto r = kst_lines(input_column(in, "close"), roc_windows, sma_windows, *signal);
  if (!r) return NoResult{};
  return kst_result(rocs, smas, *signal, std::move(r->kst), std::move(r->signal));
}

TaOutcome compute_macd(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast = param_int(p, row, "fast", 2);
  if (!fast) return fast.error();
  auto slow = param_int(p, row, "slow", 2);
  if (!slow) return slow.error();
  auto signal = param_int(p, row, "signal", 1);
  if (!signal) return signal.error();
  auto r = macd_lines(input_column(in, "close"), *fast, *slow, *signal);
  if (!r) return NoResult{};
  return macd_result(r->fast, r->slow, *signal, std::move(r->macd), std::move(r->histogram),
                     std::move(r->signal));
}

}  // namespace kd::ta
