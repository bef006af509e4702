// True range of consecutive bars.
#include <cmath>

#include "common/error.hpp"
#include "kernels/kernels.hpp"

namespace kd::kernels {

// Needs at least two bars, because each true range uses the previous bar's close; fewer give
// nullopt, while lengths that differ throw InternalFault rather than return nullopt.
std::optional<Series> true_range_series(std::span<const double> high, std::span<const double> low,
                                        std::span<const double> close) {
  const std::size_t n = close.size();
  if (high.size() != n || low.size() != n) {
    throw InternalFault("true range over series of different lengths");
  }
  if (n < 2) return std::nullopt;
  Series out = unfilled_series(n);
  // Bar 0 has no previous close, so it is NaN; every later bar comes from true_range_at.
  out[0] = kNaN;
  for (std::size_t i = 1; i < n; ++i) out[i] = true_range_at(high, low, close, i);
  return out;
}

}  // namespace kd::kernels
