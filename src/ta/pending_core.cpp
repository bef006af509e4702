// Temporary definitions for the core indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the core family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

// Reads length with minimum 1 and returns its error, or NoResult on too few rows, before calling
// not_built_yet. compute_ema, compute_wma, compute_smma and compute_variance take the same steps.
TaOutcome compute_sma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  // The row count comes from row_count over all inputs, not from a named column.
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_ema(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_wma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_smma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_mom(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  // Momentum uses rows_at_most where the averages use rows_below, a different boundary test on the
  // same length.
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_true_range(const IndicatorSpec& row, const TaInputs& in, const ParamMap&) {
  const std::size_t n = row_count(in);
  // Reads no parameters, so the ParamMap goes unnamed; a fixed threshold of two rows decides
  // NoResult.
  if (n < 2) return NoResult{};
  not_built_yet(row);
}

// Reads neither inputs nor parameters, so every call goes straight to not_built_yet; compute_vwap,
// compute_pivots, compute_hl2, compute_hlc3 and compute_ohlc4 do the same.
TaOutcome compute_ad(const IndicatorSpec& row, const TaInputs&, const ParamMap&) { not_built_yet(row); }

TaOutcome compute_vwap(const IndicatorSpec& row, const TaInputs&, const ParamMap&) { not_built_yet(row); }

TaOutcome compute_pivots(const IndicatorSpec& row, const TaInputs&, const ParamMap&) { not_built_yet(row); }

TaOutcome compute_variance(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_hl2(const IndicatorSpec& row, const TaInputs&, const ParamMap&) { not_built_yet(row); }

TaOutcome compute_hlc3(const IndicatorSpec& row, const TaInputs&, const ParamMap&) { not_built_yet(row); }

TaOutcome compute_ohlc4(const IndicatorSpec& row, const TaInputs&, const ParamMap&) { not_built_yet(row); }

}  // namespace kd::ta
