// The indicators computed by the series kernels directly (sma, ema, wma, smma, mom, variance,
// true_range) and those whose result compute_indicator assembles itself (ad, vwap, pivots, hl2,
// hlc3, ohlc4). The kernels write whatever their window allows, so the row-count test that
// decides "no result" is made here, before the kernel runs.
#include <cstdint>
#include <string>
#include <utility>

#include "kernels/kernels.hpp"
#include "ta/dispatch.hpp"
#include "ta/indicators.hpp"
#include "ta/overlap_prices.hpp"
#include "ta/params.hpp"
#include "ta/results.hpp"
#include "ta/volume_flows.hpp"

namespace kd::ta {

namespace {

// The reason text for a rejected pivot `method`, listing the six accepted names; invalid_param
// pairs it with the parameter name, so this text holds only the reason.
constexpr std::string_view kPivotMethods =
    "chỉ nhận traditional, fibonacci, woodie, classic, demark, camarilla";

// A `length` >= 1 over close, no result below `length` rows (n < length), else the kernel's
// series under the builder's name.
template <class Kernel, class Builder>
TaOutcome length_kernel(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p, Kernel kernel,
                        Builder builder) {
  // An error from the reader goes back as the outcome's TaError before any column is touched, so a
  // bad length is reported even when close is short.
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const auto close = input_column(in, "close");
  // Worked case: with 5 close rows, length 5 gives a result (one full window ending at row 4),
  // while length 6 gives NoResult, since the kernel itself would still write a series.
  if (rows_below(close.size(), wide(length))) return NoResult{};
  // The builder gets the length along with the series, so the name of the result can carry it.
  return builder(length, kernel(close, length));
}

}  // namespace

TaOutcome compute_sma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  // The kernel and the builder are passed as plain functions; the template makes one copy of this
  // path for each pair.
  return length_kernel(row, in, p, kernels::sma_series, sma_result);
}

TaOutcome compute_ema(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  return length_kernel(row, in, p, kernels::ema_series, ema_result);
}

TaOutcome compute_wma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  return length_kernel(row, in, p, kernels::wma_series, wma_result);
}

TaOutcome compute_smma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  // The smma row runs the rma_series kernel, and its result is built by smma_result.
  return length_kernel(row, in, p, kernels::rma_series, smma_result);
}

TaOutcome compute_variance(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  // variance goes through the same path as the averages: NoResult below `length` rows.
  return length_kernel(row, in, p, kernels::rolling_variance, variance_result);
}

TaOutcome compute_mom(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto length_p = param_int(p, row, "length", 1);
  if (!length_p) return length_p.error();
  const std::uint64_t length = *length_p;
  const auto close = input_column(in, "close");
  // A difference needs the value `length` rows back, so the first one lands at row `length`: 5
  // rows with length 5 give none, and with length 4 give one value, at row 4.
  if (rows_at_most(close.size(), wide(length))) return NoResult{};
  return mom_result(length, kernels::diff_series(close, length));
}

TaOutcome compute_true_range(const IndicatorSpec&, const TaInputs& in, const ParamMap&) {
  auto tr = kernels::true_range_series(input_column(in, "high"), input_column(in, "low"),
                                       input_column(in, "close"));
  // This kernel signals too few rows by an empty optional instead of a test made here.
  if (!tr) return NoResult{};
  return true_range_result(std::move(*tr));
}

TaOutcome compute_ad(const IndicatorSpec&, const TaInputs& in, const ParamMap&) {
  // No row-count test: whatever ad_series returns is handed straight to ad_result.
  return ad_result(ad_series(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"),
                             input_column(in, "volume")));
}

TaOutcome compute_vwap(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  // An absent anchor takes the row's declared default text; an error from the reader is returned
  // as it is.
  auto anchor = read_text_param(p, "anchor", declared_default_text(row, "anchor"));
  if (!anchor) return anchor.error();
  // The anchor only names the result; the periods come from the group column.
  return vwap_result(*anchor,
                     vwap_series(input_column(in, "high"), input_column(in, "low"), input_column(in, "close"),
                                 input_column(in, "volume"), input_column(in, "group")));
}

TaOutcome compute_pivots(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p) {
  auto method = read_text_param(p, "method", declared_default_text(row, "method"));
  if (!method) return method.error();
  // Unknown names map to kUnknownPivotMethod; any other code selects the levels pivot_levels
  // computes.
  const std::uint8_t code = pivot_method_code(*method);
  // Rejected before any column is read, so a bad method never reaches pivot_levels.
  if (code == kUnknownPivotMethod) return invalid_param("method", kPivotMethods);
  return pivots_result(*method, pivot_levels(input_column(in, "open"), input_column(in, "high"),
                                             input_column(in, "low"), input_column(in, "close"), code));
}

TaOutcome compute_hl2(const IndicatorSpec&, const TaInputs& in, const ParamMap&) {
  // These price blends take no parameters and make no row-count test, so they never return
  // NoResult here.
  return hl2_result(hl2_series(input_column(in, "high"), input_column(in, "low")));
}

TaOutcome compute_hlc3(const IndicatorSpec&, const TaInputs& in, const ParamMap&) {
  return hlc3_result(
      hlc3_series(input_column(in, "high"), input_column(in, "low"), input_column(in, "close")));
}

TaOutcome compute_ohlc4(const IndicatorSpec&, const TaInputs& in, const ParamMap&) {
  return ohlc4_result(ohlc4_series(input_column(in, "open"), input_column(in, "high"),
                                   input_column(in, "low"), input_column(in, "close")));
}

}  // namespace kd::ta
