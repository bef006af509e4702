// Running volume flows: the volume routines whose results compute_indicator assembles itself
// (AD and VWAP), and the money flow volume they share with the other volume indicators.
#pragma once

#include <span>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

// ((close - low) - (high - close)) / (high - low) * volume where high - low > 0, else 0 (also for
// a NaN high or low).
Series money_flow_volume(std::span<const double> high, std::span<const double> low,
                         std::span<const double> close, std::span<const double> volume);

// Accumulation/distribution: running sum of the money flow volume from 0, no warm-up.
Series ad_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                 std::span<const double> volume);

// Volume-weighted typical price, with running sums kept per group value (compared bit for bit,
// so 0.0 and -0.0 are different groups); a NaN group gives NaN and leaves every sum unchanged.
Series vwap_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   std::span<const double> volume, std::span<const double> group);

}  // namespace kd::ta
