// Temporary definitions for the statistics indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the statistics family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

TaOutcome compute_mad(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_decreasing(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_increasing(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

}  // namespace kd::ta
