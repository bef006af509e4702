// The measures of the measure table, one small function each. They are reached only through
// compute_measure, after its validation (see MeasureInput).
#pragma once

#include "risk/engine.hpp"

namespace kd::risk::measures {

// Single-series measures (measures.cpp).
Result<double> cumulative_return(const MeasureInput& in);
// Declared order here is not the table's: omega_ratio, tail_ratio and stability come after
// m2_alpha in kMeasureTable, and down_beta and up_beta close it.
Result<double> annual_return(const MeasureInput& in);
Result<double> annual_volatility(const MeasureInput& in);
Result<double> sharpe_ratio(const MeasureInput& in);
Result<double> downside_deviation(const MeasureInput& in);
Result<double> sortino_ratio(const MeasureInput& in);
Result<double> max_drawdown(const MeasureInput& in);
Result<double> calmar_ratio(const MeasureInput& in);
Result<double> ulcer_index(const MeasureInput& in);
// skew and kurtosis are the only rows with a minimum above two returns: three for skew (kMinSkew),
// four for kurtosis (kMinKurtosis).
Result<double> skew(const MeasureInput& in);
Result<double> kurtosis(const MeasureInput& in);
Result<double> var_historical(const MeasureInput& in);
Result<double> var_normal(const MeasureInput& in);
Result<double> var_cornish_fisher(const MeasureInput& in);
Result<double> cvar_historical(const MeasureInput& in);
Result<double> cvar_normal(const MeasureInput& in);
// These two rows carry the lowest cost figure in the table, 1100 each.
Result<double> zero_return_ratio(const MeasureInput& in);
Result<double> limit_hit_ratio(const MeasureInput& in);
Result<double> omega_ratio(const MeasureInput& in);
Result<double> tail_ratio(const MeasureInput& in);
Result<double> stability(const MeasureInput& in);

// Benchmark-relative measures (benchmark.cpp).
Result<double> beta(const MeasureInput& in);
// Every function in this group has its table row flagged as needing a benchmark, and no
// single-series row is. dimson_beta's row has the highest cost figure of all, 21500.
Result<double> dimson_beta(const MeasureInput& in);
Result<double> alpha(const MeasureInput& in);
Result<double> alpha_compounded(const MeasureInput& in);
Result<double> r_squared(const MeasureInput& in);
Result<double> tracking_error(const MeasureInput& in);
Result<double> information_ratio(const MeasureInput& in);
Result<double> treynor_ratio(const MeasureInput& in);
Result<double> m2(const MeasureInput& in);
Result<double> m2_alpha(const MeasureInput& in);
Result<double> down_beta(const MeasureInput& in);
Result<double> up_beta(const MeasureInput& in);

}  // namespace kd::risk::measures
