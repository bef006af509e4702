// Temporary definitions for the overlap indicators: they read and check their parameters and
// give no result on too few rows like the finished indicators, and stop with an internal fault
// where the routine would run. Each is replaced by the overlap family's own definition.
#include <algorithm>
#include <cstdint>

#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/params.hpp"

namespace kd::ta {

// HMA needs two rows beyond its length, so length 10 gives a bound of 12 rows. The length is read
// with 2 as the last argument.
TaOutcome compute_hma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length) + 2)) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_alma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  auto sigma_p = param_number(p, row, "sigma");
  if (!sigma_p) return sigma_p.error();
  // Offset is read differently from the other numbers: read_number_param_in_range takes the row's
  // declared default and the range 0.0 to 1.0. Any error from it returns before the rows are
  // counted, and neither sigma nor offset enters the row bound.
  auto offset_p = read_number_param_in_range(p, "offset", declared_default_number(row, "offset"), 0.0, 1.0);
  if (!offset_p) return offset_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_vwma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// The largest of the three periods bounds the rows: tenkan 9, kijun 26 and senkou 52 give 52.
TaOutcome compute_ichimoku(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto tenkan_p = param_int(p, row, "tenkan", 1);
  if (!tenkan_p) return tenkan_p.error();
  auto kijun_p = param_int(p, row, "kijun", 1);
  if (!kijun_p) return kijun_p.error();
  auto senkou_p = param_int(p, row, "senkou", 1);
  if (!senkou_p) return senkou_p.error();
  const std::uint64_t tenkan = *tenkan_p;
  const std::uint64_t kijun = *kijun_p;
  const std::uint64_t senkou = *senkou_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(std::max({tenkan, kijun, senkou})))) return NoResult{};
  not_built_yet(row);
}

// The multiplier is checked but left out of the bound. The bound is the length tested with
// rows_at_most, where the other overlap indicators here use rows_below.
TaOutcome compute_supertrend(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  auto multiplier_p = param_number(p, row, "multiplier");
  if (!multiplier_p) return multiplier_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_at_most(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

// LINREG reads its length with 2 as the last argument, MIDPRICE below with 1; both bound the rows
// by the length.
TaOutcome compute_linreg(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 2);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

TaOutcome compute_midprice(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const std::size_t n = row_count(in);
  if (rows_below(n, wide(length))) return NoResult{};
  not_built_yet(row);
}

}  // namespace kd::ta
