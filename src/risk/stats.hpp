// Statistics shared by the measures. Every sum and product runs left to right in index order with
// a single accumulator (sums start at 0, products at 1); the order is part of the result.
#pragma once

#include <span>

namespace kd::risk {

double sum(std::span<const double> x) noexcept;
// The sum divided by the count (NaN for an empty series).
double mean(std::span<const double> x) noexcept;
// sqrt(sum((x - mean)^2) / (len(x) - ddof)).
double sample_std(std::span<const double> x, double ddof) noexcept;
// sum over the common prefix of (x - mean(x)) * (y - mean(y)), divided by len(x) - 1; each mean
// over its own series' full length.
double sample_cov(std::span<const double> x, std::span<const double> y) noexcept;
// Quantile (0 <= q <= 1) of a non-empty x with linear interpolation between its order statistics in
// the IEEE-754 total order (-0.0 before 0.0): those at floor(q (n - 1)) and the next, found by
// selection, so the result is that of a sorted copy of x, bit for bit.
double linear_quantile(std::span<const double> x, double q);
// Bias-corrected sample skewness G1 and excess kurtosis G2.
double skew_g1(std::span<const double> x) noexcept;
double kurtosis_g2(std::span<const double> x) noexcept;
// The per-period rate of an annual rate: pow(1 + annual, 1 / periods) - 1.
double per_period_rate(double annual, double periods) noexcept;

}  // namespace kd::risk
