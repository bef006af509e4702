// True range of consecutive bars.
#include <cmath>

#include "common/error.hpp"
#include "kernels/kernels.hpp"

namespace kd::kernels {

std::optional<Series> true_range_series(std::span<const double> high, std::span<const double> low,
                                        std::span<const double> close) {
  const std::size_t n = close.size();
  if (high.size() != n || low.size() != n) {
    throw InternalFault("true range over series of different lengths");
  }
  if (n < 2) return std::nullopt;
  Series out = nan_series(n);
  for (std::size_t i = 1; i < n; ++i) {
    const double a = std::fabs(close[i - 1] - low[i]);
    const double c = std::fabs(close[i - 1] - high[i]);
    const double d = high[i] - low[i];
    const double b = c > d ? c : d;
    out[i] = a > b ? a : b;
  }
  return out;
}

}  // namespace kd::kernels
