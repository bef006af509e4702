// The distance back to the window's largest (is_max) or smallest value, from the fused walk over
// one series given as both: the single-series form the kernel tests check against direct scans.
#pragma once

#include <span>

#include "kernels/kernels.hpp"
#include "kernels/rolling_extremes.hpp"

inline kd::kernels::Series arg_extreme(std::span<const double> x, std::size_t w, bool is_max) {
  kd::kernels::Series out(x.size(), 0.0);
  kd::kernels::rolling_arg_max_min(x, x, w, [&](std::size_t i, double since_high, double since_low) {
    out[i] = is_max ? since_high : since_low;
  });
  return out;
}
