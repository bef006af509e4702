// Temporary definitions for the trend indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the trend family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

TaOutcome compute_adx(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, 2 * wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_psar(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto af0_p = param_number(p, row, "af0");
  if (!af0_p) return af0_p.error();
  auto af_p = param_number(p, row, "af");
  if (!af_p) return af_p.error();
  auto max_af_p = param_number(p, row, "max_af");
  if (!max_af_p) return max_af_p.error();
  const std::size_t n = row_count(in);
  if (rows_below(n, 2)) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_dm(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(std::max<std::uint64_t>(length, 2)))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_aroon(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

}  // namespace kd::ta
