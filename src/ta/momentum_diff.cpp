// Momentum differences and moving-average oscillators: rate of change, the awesome oscillator,
// TSI, KST and MACD. All are linear in the number of rows.
#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels/kernels.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/momentum.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

std::vector<double> ema_from_first(std::span<const double> x, std::size_t w) {
  return kernels::from_first_number(x, [w](Span s) { return kernels::ema_series(s, w); });
}

std::vector<double> sma_from_first(std::span<const double> x, std::size_t w) {
  return kernels::from_first_number(x, [w](Span s) { return kernels::sma_series(s, w); });
}

}  // namespace

std::optional<std::vector<double>> roc_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length >= n) return std::nullopt;
  std::vector<double> out = kernels::nan_series(n);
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
  std::vector<double> mid(n);
  for (std::size_t t = 0; t < n; ++t) mid[t] = (high[t] + low[t]) * 0.5;
  const std::vector<double> fast_ma = kernels::sma_series(mid, a);
  const std::vector<double> slow_ma = kernels::sma_series(mid, b);
  AoSeries out{kernels::nan_series(n), a, b};
  for (std::size_t t = 0; t < n; ++t) out.values[t] = fast_ma[t] - slow_ma[t];
  return out;
}

std::optional<TsiLines> tsi_lines(Span close, std::size_t fast, std::size_t slow,
                                  std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t a = std::min(fast, slow);  // second smoothing
  const std::size_t b = std::max(fast, slow);  // first smoothing
  if (a == 0 || signal == 0 || n < b || n - b < a) return std::nullopt;

  std::vector<double> delta = kernels::nan_series(n);
  std::vector<double> size = kernels::nan_series(n);
  for (std::size_t t = 1; t < n; ++t) {
    delta[t] = close[t] - close[t - 1];
    size[t] = std::fabs(delta[t]);
  }
  const std::vector<double> num = ema_from_first(ema_from_first(delta, b), a);
  const std::vector<double> den = ema_from_first(ema_from_first(size, b), a);

  TsiLines out{kernels::nan_series(n), {}, a, b};
  bool any = false;
  double last = kernels::kNaN;  // a zero denominator repeats the previous value
  for (std::size_t t = 0; t < n; ++t) {
    if (num[t] != num[t] || den[t] != den[t]) continue;
    if (den[t] != 0.0) last = num[t] * 100.0 / den[t];
    out.tsi[t] = last;
    any = any || last == last;
  }
  if (!any) return std::nullopt;
  out.signal = ema_from_first(out.tsi, signal);
  return out;
}

std::optional<KstLines> kst_lines(Span close, const std::size_t (&roc)[4],
                                  const std::size_t (&sma)[4], std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t roc_max = *std::max_element(roc, roc + 4);
  const std::size_t sma_max = *std::max_element(sma, sma + 4);
  if (n < roc_max || n - roc_max < sma_max) return std::nullopt;
  if (*std::min_element(sma, sma + 4) == 0 || signal == 0) return std::nullopt;

  std::vector<double> s[4];
  for (int i = 0; i < 4; ++i) {
    std::optional<std::vector<double>> r = roc_series(close, roc[i]);
    s[i] = r ? sma_from_first(*r, sma[i]) : kernels::nan_series(n);
  }
  KstLines out{kernels::nan_series(n), {}};
  for (std::size_t t = 0; t < n; ++t) {
    out.kst[t] = s[3][t] * 4.0 + (s[2][t] * 3.0 + (s[1][t] * 2.0 + s[0][t]));
  }
  out.signal = sma_from_first(out.kst, signal);
  return out;
}

std::optional<MacdLines> macd_lines(Span close, std::size_t fast, std::size_t slow,
                                    std::size_t signal) {
  const std::size_t n = close.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a < 2 || signal == 0) return std::nullopt;
  if (n < b || n - b < signal - 1) return std::nullopt;  // n < signal + b - 1

  const std::vector<double> slow_ma = kernels::ema_series(close, b);
  // The fast average starts b - a rows late, so both are seeded over windows that end at b - 1.
  const std::vector<double> fast_part = kernels::ema_series(close.subspan(b - a), a);

  MacdLines out{kernels::nan_series(n), kernels::nan_series(n), {}, a, b};
  for (std::size_t t = b - 1; t < n; ++t) out.macd[t] = fast_part[t - (b - a)] - slow_ma[t];
  out.signal = signal == 1 ? out.macd : ema_from_first(out.macd, signal);
  for (std::size_t t = 0; t < n; ++t) out.histogram[t] = out.macd[t] - out.signal[t];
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
