// Price averages and pivot levels: the overlap routines whose results compute_indicator
// assembles itself (HL2, HLC3, OHLC4 and the nine PIVOTS columns).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

// Per row, no warm-up; a NaN in a row gives NaN there.
Series hl2_series(std::span<const double> high, std::span<const double> low);
Series hlc3_series(std::span<const double> high, std::span<const double> low, std::span<const double> close);
Series ohlc4_series(std::span<const double> open, std::span<const double> high, std::span<const double> low,
                    std::span<const double> close);

// Nine series in the order P, S1, S2, S3, S4, R1, R2, R3, R4. Each row is one period. `method` is
// a code of pivot_method_code (0 traditional ... 5 camarilla); any other code is an internal fault.
using PivotLevels = std::vector<Series>;
PivotLevels pivot_levels(std::span<const double> open, std::span<const double> high,
                         std::span<const double> low, std::span<const double> close, std::uint8_t method);

}  // namespace kd::ta
