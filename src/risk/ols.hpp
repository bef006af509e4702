// Least squares with an intercept through the normal equations (Gauss-Jordan elimination with
// partial pivoting), for the lead-lag regression of dimson_beta.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace kd::risk {

// Regresses y on an intercept and the given columns (each as long as y). Gives c + 1
// coefficients for c columns, intercept first, or nothing when the system is singular.
// Throws std::bad_alloc when the (c + 1) x (c + 2) system cannot be held in memory.
std::optional<std::vector<double>> ols_fit(std::span<const double> y,
                                           std::span<const std::span<const double>> columns);

}  // namespace kd::risk
