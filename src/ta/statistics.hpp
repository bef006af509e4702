// Statistics indicators of their own: mean absolute deviation and the 0/1 direction flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

std::optional<Series> mad_series(std::span<const double> close, std::size_t length);
// 1 where close[i] is below (decreasing) or above (increasing) close[i - length], else 0.
std::optional<IntValues> decreasing_flags(std::span<const double> close, std::size_t length);
std::optional<IntValues> increasing_flags(std::span<const double> close, std::size_t length);

}  // namespace kd::ta
