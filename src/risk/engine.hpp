// The risk measure engine's entry points and the records the frame exchanges with it.
//
// Everything here is a pure function of borrowed float64 series: no state is kept between calls,
// no lock is needed, and several threads may call at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kd::risk {

// Options of one measure computation. The frame fills every field (absent keys take these
// defaults) and tests no range; compute_measure does.
struct RiskOptions {
  double periods = 252.0;           // periods per year, for annualising
  double rf = 0.0;                  // annual risk-free rate
  double mar = 0.0;                 // annual minimum acceptable return
  double level = 0.95;              // confidence level of the value-at-risk measures
  std::uint64_t downside_ddof = 1;  // degrees of freedom removed in the downside deviation
  double limit = 0.07;              // the exchange's daily price limit
  std::uint64_t dimson_lags = 1;    // leads and lags of dimson_beta
};

// What one measure sees once the inputs have passed validation: n >= the row's minimum, every
// value finite, and for a benchmark measure a benchmark of the same length (empty otherwise).
struct MeasureInput {
  std::span<const double> r;
  std::span<const double> m;
  const RiskOptions& opt;
};

using MeasureFn = Result<double> (*)(const MeasureInput& in);

// One row of the measure table. The catalog, the dispatch and the telemetry feature names all
// read the same rows.
struct MeasureSpec {
  std::string_view name;
  std::string_view unit;  // "ratio" or "times"
  std::string_view describe;
  std::string_view standard;
  bool benchmark;
  std::size_t min_returns;
  MeasureFn compute;
  // Engine time per return with the default options, in picoseconds, measured by
  // bench/lock_crossover.py. The frame releases the interpreter lock for a call when returns ×
  // cost reaches the crossover of py/gil.hpp; it changes who may run meanwhile, never a result.
  std::uint32_t cost;
};

// The 33 measures, in catalog order.
std::span<const MeasureSpec> measure_table() noexcept;

// The row whose name equals `name` byte for byte, or null.
const MeasureSpec* find_measure(std::string_view name) noexcept;

// Validates the name, the options and the series, in that order, and computes one measure.
// The value may be NaN or infinite (a division by a zero spread is not an error).
Result<double> compute_measure(std::string_view name, std::span<const double> returns,
                               std::optional<std::span<const double>> benchmark, const RiskOptions& options);

// One compound return per maximal run of equal group ids (NaN ids each form a run of their own;
// 0.0 and -0.0 are equal). The caller passes series of equal length. Never fails.
std::vector<double> compound_groups(std::span<const double> returns, std::span<const double> groups);

// Amihud illiquidity: the mean of |r| / traded value x scale over the sessions with trades;
// one value without a window, else one value per session.
Result<std::vector<double>> amihud(std::span<const double> returns, std::span<const double> value,
                                   double scale, std::optional<std::uint64_t> window, std::uint64_t min_obs);

// Inverse of the standard normal distribution function, for 0 < p < 1 (other p give NaN).
double inverse_normal_cdf(double p) noexcept;

// Simple returns q / p - 1 of consecutive prices: max(n - 1, 0) values, NaN where the earlier
// price is not finite and positive or the later one is not finite.
std::vector<double> simple_returns(std::span<const double> prices);

// Drawdowns of the wealth index (starting at 1, itself a peak) against its running peak.
std::vector<double> drawdown_series(std::span<const double> returns);

}  // namespace kd::risk
