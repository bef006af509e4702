// Temporary definitions for the volume indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the volume family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

// The parameter map is unnamed and never read, since OBV takes no parameters. It gives no result
// only when there are no rows at all.
TaOutcome compute_obv(const IndicatorSpec& row, const TaInputs& in, const ParamMap&) {
  const std::size_t n = row_count(in);
  if (n == 0) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_cmf(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The width bounds the rows here in the way a length does in the other volume indicators.
TaOutcome compute_vp(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto width_p = param_int(p, row, "width", 1);
  if (!width_p) return width_p.error();
  const std::uint64_t width = *width_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(width))) return NoResult{};  // the routine also gives no result when no close value is finite
  not_built_yet(row);
}

// Signal is read and checked, but the bound is only the larger of fast and slow: fast 12 and slow
// 26 give 26.
TaOutcome compute_pvo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto fast_p = param_int(p, row, "fast", 1);
  if (!fast_p) return fast_p.error();
  auto slow_p = param_int(p, row, "slow", 1);
  if (!slow_p) return slow_p.error();
  auto signal_p = param_int(p, row, "signal", 1);
  if (!signal_p) return signal_p.error();
  const std::uint64_t fast = *fast_p;
  const std::uint64_t slow = *slow_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(std::max(fast, slow)))) return NoResult{};
  not_built_yet(row);
}

// EFI, EOM, NVI and MFI test their length with rows_at_most, while CMF and VP above use
// rows_below.
TaOutcome compute_efi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_eom(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  // The divisor is checked and takes no part in the bound.
  auto divisor_p = param_number(p, row, "divisor");
  if (!divisor_p) return divisor_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_nvi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_mfi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  // MFI reads its length with 2 as the last argument; the other volume lengths use 1.
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

}  // namespace kd::ta
