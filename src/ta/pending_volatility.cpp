// Temporary definitions for the volatility indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the volatility family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

// The std number is read after the length and only checked. The bound is the length under
// rows_below, while KC and ATR below test the same length with rows_at_most.
TaOutcome compute_bbands(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  auto std_p = param_number(p, row, "std");
  if (!std_p) return std_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The scalar is checked and then dropped, as std is in BBANDS.
TaOutcome compute_kc(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  auto scalar_p = param_number(p, row, "scalar");
  if (!scalar_p) return scalar_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_atr(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_stdev(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The lower and upper lengths are independent, and the rows must cover the longer one: 20 and 55
// give 55.
TaOutcome compute_donchian(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto lower_length_p = param_int(p, row, "lower_length", 1);
  if (!lower_length_p) return lower_length_p.error();
  auto upper_length_p = param_int(p, row, "upper_length", 1);
  if (!upper_length_p) return upper_length_p.error();
  const std::uint64_t lower_length = *lower_length_p;
  const std::uint64_t upper_length = *upper_length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(std::max(lower_length, upper_length)))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_massi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast_p = param_int(p, row, "fast", 1);
  if (!fast_p) return fast_p.error();
  auto slow_p = param_int(p, row, "slow", 1);
  if (!slow_p) return slow_p.error();
  const std::uint64_t fast = *fast_p;
  const std::uint64_t slow = *slow_p;
  const std::size_t n = row_count(in);
  // The bound is the longer period plus twice the shorter, less two: fast 9 and slow 25 give 25 +
  // 18 - 2 = 41. Because max and min are used, swapping the two values gives the same 41.
  if (rows_below(n, wide(std::max(fast, slow)) + 2 * wide(std::min(fast, slow)) - 2)) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_ui(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  // The bound is twice the length less one, so length 14 gives 27 rows.
  if (rows_below(n, 2 * wide(length) - 1)) return NoResult{};
  not_built_yet(row);
}

// Four parameters are read in the order bb_length, bb_std, kc_length, kc_scalar. kc_length takes 2
// as the last argument where bb_length takes 1.
TaOutcome compute_squeeze(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto bb_length_p = param_int(p, row, "bb_length", 1);
  if (!bb_length_p) return bb_length_p.error();
  auto bb_std_p = param_number(p, row, "bb_std");
  if (!bb_std_p) return bb_std_p.error();
  auto kc_length_p = param_int(p, row, "kc_length", 2);
  if (!kc_length_p) return kc_length_p.error();
  auto kc_scalar_p = param_number(p, row, "kc_scalar");
  if (!kc_scalar_p) return kc_scalar_p.error();
  const std::uint64_t bb_length = *bb_length_p;
  const std::uint64_t kc_length = *kc_length_p;
  const std::size_t n = row_count(in);
  // Only the two lengths form the bound, the larger one under rows_at_most: bb_length 20 and
  // kc_length 20 test against 20. The two numbers are only checked.
  if (rows_at_most(n, wide(std::max(bb_length, kc_length)))) return NoResult{};
  not_built_yet(row);
}

// Reads the same parameters as SQUEEZE except kc_scalar, which is not read here.
TaOutcome compute_squeeze_pro(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto bb_length_p = param_int(p, row, "bb_length", 1);
  if (!bb_length_p) return bb_length_p.error();
  auto bb_std_p = param_number(p, row, "bb_std");
  if (!bb_std_p) return bb_std_p.error();
  auto kc_length_p = param_int(p, row, "kc_length", 2);
  if (!kc_length_p) return kc_length_p.error();
  const std::uint64_t bb_length = *bb_length_p;
  const std::uint64_t kc_length = *kc_length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(std::max(bb_length, kc_length)))) return NoResult{};
  not_built_yet(row);
}

}  // namespace kd::ta
