// Temporary definitions for the momentum indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the momentum family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

// Each parameter is read and its error returned before the next one is read. All parameters are
// read before the rows are counted, so a bad parameter is reported even on an empty input. The
// length is read with 2 as the last argument, where ROC and CMO below pass 1.
TaOutcome compute_rsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  // The bound is the bare length (14 for length 14), tested with rows_at_most rather than
  // rows_below. ROC, CMO and UO here use the same test.
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The three periods are read in the order k, d, smooth_k; the first one that fails is the error
// returned, and the later ones are not read.
TaOutcome compute_stoch(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto k_p = param_int(p, row, "k", 1);
  if (!k_p) return k_p.error();
  auto d_p = param_int(p, row, "d", 1);
  if (!d_p) return d_p.error();
  auto smooth_k_p = param_int(p, row, "smooth_k", 1);
  if (!smooth_k_p) return smooth_k_p.error();
  const std::uint64_t k = *k_p;
  const std::uint64_t d = *d_p;
  const std::uint64_t smooth_k = *smooth_k_p;
  const std::size_t n = row_count(in);
  // The bound adds the three periods and takes 2 off: k 14, d 3 and smooth_k 3 give 14 + 3 + 3 - 2
  // = 18 rows.
  if (rows_below(n, wide(k) + d + smooth_k - 2)) return NoResult{};
  not_built_yet(row);
}

// Four periods are read in the order length, rsi_length, k, d, with rsi_length taking 2 as the
// last argument and the others 1.
TaOutcome compute_stochrsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  auto rsi_length_p = param_int(p, row, "rsi_length", 2);
  if (!rsi_length_p) return rsi_length_p.error();
  auto k_p = param_int(p, row, "k", 1);
  if (!k_p) return k_p.error();
  auto d_p = param_int(p, row, "d", 1);
  if (!d_p) return d_p.error();
  const std::uint64_t length = *length_p;
  const std::uint64_t rsi_length = *rsi_length_p;
  const std::uint64_t k = *k_p;
  const std::uint64_t d = *d_p;
  const std::size_t n = row_count(in);
  // Only the larger of k and d counts, added to both lengths less one: length 14, rsi_length 14, k
  // 3 and d 3 give 3 + 14 + 14 - 1 = 30 rows.
  if (rows_below(n, wide(std::max(k, d)) + length + rsi_length - 1)) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_roc(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// Both periods are checked, but only the larger bounds the rows: fast 5 and slow 34 need 34 rows,
// and swapping the two gives the same bound.
TaOutcome compute_ao(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast_p = param_int(p, row, "fast", 1);
  if (!fast_p) return fast_p.error();
  auto slow_p = param_int(p, row, "slow", 1);
  if (!slow_p) return slow_p.error();
  const std::uint64_t fast = *fast_p;
  const std::uint64_t slow = *slow_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(std::max(fast, slow)))) return NoResult{};
  not_built_yet(row);
}

// The number c is read only so that a malformed value is reported; the row bound uses the length
// alone.
TaOutcome compute_cci(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  auto c_p = param_number(p, row, "c");
  if (!c_p) return c_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_willr(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The signal period is read and checked but stays out of the row bound. Only fast and slow enter
// it, summed: fast 13 and slow 25 give 38 rows.
TaOutcome compute_tsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast_p = param_int(p, row, "fast", 1);
  if (!fast_p) return fast_p.error();
  auto slow_p = param_int(p, row, "slow", 1);
  if (!slow_p) return slow_p.error();
  auto signal_p = param_int(p, row, "signal", 1);
  if (!signal_p) return signal_p.error();
  const std::uint64_t fast = *fast_p;
  const std::uint64_t slow = *slow_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(fast) + slow)) return NoResult{};  // the routine also gives no result when every value of the TSI line is NaN
  not_built_yet(row);
}

TaOutcome compute_cmo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The bound is the largest of the three periods, so fast 7, medium 14 and slow 28 test against 28
// whatever order the values come in.
TaOutcome compute_uo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast_p = param_int(p, row, "fast", 1);
  if (!fast_p) return fast_p.error();
  auto medium_p = param_int(p, row, "medium", 1);
  if (!medium_p) return medium_p.error();
  auto slow_p = param_int(p, row, "slow", 1);
  if (!slow_p) return slow_p.error();
  const std::uint64_t fast = *fast_p;
  const std::uint64_t medium = *medium_p;
  const std::uint64_t slow = *slow_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(std::max({fast, medium, slow})))) return NoResult{};
  not_built_yet(row);
}

// The larger of length and signal is the bound: length 9 and signal 1 give 9.
TaOutcome compute_fisher(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  auto signal_p = param_int(p, row, "signal", 1);
  if (!signal_p) return signal_p.error();
  const std::uint64_t length = *length_p;
  const std::uint64_t signal = *signal_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(std::max(length, signal)))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_cg(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// Nine periods are read in order, roc1 to roc4, then sma1 to sma4, then signal; the first failing
// read is the error returned.
TaOutcome compute_kst(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto roc1_p = param_int(p, row, "roc1", 1);
  if (!roc1_p) return roc1_p.error();
  auto roc2_p = param_int(p, row, "roc2", 1);
  if (!roc2_p) return roc2_p.error();
  auto roc3_p = param_int(p, row, "roc3", 1);
  if (!roc3_p) return roc3_p.error();
  auto roc4_p = param_int(p, row, "roc4", 1);
  if (!roc4_p) return roc4_p.error();
  auto sma1_p = param_int(p, row, "sma1", 1);
  if (!sma1_p) return sma1_p.error();
  auto sma2_p = param_int(p, row, "sma2", 1);
  if (!sma2_p) return sma2_p.error();
  auto sma3_p = param_int(p, row, "sma3", 1);
  if (!sma3_p) return sma3_p.error();
  auto sma4_p = param_int(p, row, "sma4", 1);
  if (!sma4_p) return sma4_p.error();
  auto signal_p = param_int(p, row, "signal", 1);
  if (!signal_p) return signal_p.error();
  const std::uint64_t roc1 = *roc1_p;
  const std::uint64_t roc2 = *roc2_p;
  const std::uint64_t roc3 = *roc3_p;
  const std::uint64_t roc4 = *roc4_p;
  const std::uint64_t sma1 = *sma1_p;
  const std::uint64_t sma2 = *sma2_p;
  const std::uint64_t sma3 = *sma3_p;
  const std::uint64_t sma4 = *sma4_p;
  const std::size_t n = row_count(in);
  // The bound is the largest rate period plus the largest smoothing period, each taken over its
  // own four. For example, roc 10, 15, 20, 30 and sma 10, 10, 10, 15 give 30 + 15 = 45 rows;
  // signal is not part of it.
  if (rows_below(n, wide(std::max({roc1, roc2, roc3, roc4})) + std::max({sma1, sma2, sma3, sma4}))) return NoResult{};
  not_built_yet(row);
}

// Fast and slow are read with 2 as the last argument, signal with 1.
TaOutcome compute_macd(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast_p = param_int(p, row, "fast", 2);
  if (!fast_p) return fast_p.error();
  auto slow_p = param_int(p, row, "slow", 2);
  if (!slow_p) return slow_p.error();
  auto signal_p = param_int(p, row, "signal", 1);
  if (!signal_p) return signal_p.error();
  const std::uint64_t fast = *fast_p;
  const std::uint64_t slow = *slow_p;
  const std::uint64_t signal = *signal_p;
  const std::size_t n = row_count(in);
  // The slower of the two periods plus the signal period, less one, bounds the rows: fast 12, slow
  // 26 and signal 9 give 26 + 9 - 1 = 34.
  if (rows_below(n, wide(std::max(fast, slow)) + signal - 1)) return NoResult{};
  not_built_yet(row);
}

}  // namespace kd::ta
