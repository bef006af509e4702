// Momentum differences and moving-average oscillators: rate of change, the awesome oscillator,
// TSI, KST and MACD. All are linear in the number of rows.
#include <algorithm>
#include <cmath>
#include <utility>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/momentum.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

Series sma_from_first(std::span<const double> x, std::size_t w) {
  return kernels::from_first_number(x, [w](Span s) { return kernels::sma_series(s, w); });
}

}  // namespace

std::optional<Series> roc_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length >= n) return std::nullopt;
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length);
  for (std::size_t t = length; t < n; ++t) {
    const double base = close[t - length];
    out[t] = base == 0.0 ? 0.0 : (close[t] / base - 1.0) * 100.0;
  }
  return out;
}

std::optional<AoSeries> ao_series(Span high, Span low, std::size_t fast, std::size_t slow) {
  const std::size_t n = high.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a == 0 || n < b) return std::nullopt;
  Series mid = kernels::unfilled_series(n);
  for (std::size_t t = 0; t < n; ++t) mid[t] = (high[t] + low[t]) * 0.5;
  const Series fast_ma = kernels::sma_series(mid, a);
  const Series slow_ma = kernels::sma_series(mid, b);
  AoSeries out{kernels::unfilled_series(n), a, b};  // every cell is written
  for (std::size_t t = 0; t < n; ++t) out.values[t] = fast_ma[t] - slow_ma[t];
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
  for (std::size_t t = 0; t < n; ++t) {
    // The change is NaN at the first row.
    const double delta = t == 0 ? kernels::kNaN : close[t] - close[t - 1];
    const double num = num2.next(num1.next(delta));
    const double den = den2.next(den1.next(t == 0 ? kernels::kNaN : std::fabs(delta)));
    double value = kernels::kNaN;
    if (num == num && den == den) {
      if (den != 0.0) last = num * 100.0 / den;
      value = last;
      out.tsi[t] = last;
      any = any || last == last;
    }
    out.signal[t] = sig.next(value);
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<KstLines> kst_lines(Span close, const std::size_t (&roc)[4],
                                  const std::size_t (&sma)[4], std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t roc_max = *std::max_element(roc, roc + 4);
  const std::size_t sma_max = *std::max_element(sma, sma + 4);
  if (n < roc_max || n - roc_max < sma_max) return std::nullopt;
  if (*std::min_element(sma, sma + 4) == 0 || signal == 0) return std::nullopt;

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
  return macd_result(r->fast, r->slow, *signal, std::move(r->macd), std::move(r->histogram), std::move(r->signal));
}

}  // namespace kd::ta
