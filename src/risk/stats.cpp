#include "risk/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "risk/engine.hpp"

namespace kd::risk {

double sum(std::span<const double> x) noexcept {
  double s = 0.0;
  for (double v : x) s += v;
  return s;
}

double mean(std::span<const double> x) noexcept { return sum(x) / static_cast<double>(x.size()); }

double sample_std(std::span<const double> x, double ddof) noexcept {
  const double m = mean(x);
  double s = 0.0;
  for (double v : x) {
    const double d = v - m;
    s += d * d;
  }
  return std::sqrt(s / (static_cast<double>(x.size()) - ddof));
}

double sample_cov(std::span<const double> x, std::span<const double> y) noexcept {
  const double mx = mean(x);
  const double my = mean(y);
  const std::size_t n = std::min(x.size(), y.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += (x[i] - mx) * (y[i] - my);
  return s / (static_cast<double>(x.size()) - 1.0);
}

namespace {

// A key whose integer order is the IEEE-754 total order of the doubles (-0.0 before 0.0).
std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

double linear_quantile(std::span<const double> x, double q) {
  std::vector<double> s(x.begin(), x.end());
  std::sort(s.begin(), s.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t n = s.size();
  const double h = q * static_cast<double>(n - 1);
  const double floor_h = std::floor(h);
  const auto lo = static_cast<std::size_t>(floor_h);
  const std::size_t hi = std::min(lo + 1, n - 1);
  return (s[hi] - s[lo]) * (h - floor_h) + s[lo];
}

double skew_g1(std::span<const double> x) noexcept {
  const double n = static_cast<double>(x.size());
  const double m = mean(x);
  double s2 = 0.0;
  double s3 = 0.0;
  for (double v : x) {
    const double d = v - m;
    s2 += d * d;
    s3 += d * d * d;
  }
  const double m2 = s2 / n;
  const double m3 = s3 / n;
  const double g1 = m3 / std::pow(m2, 1.5);
  return std::sqrt((n - 1.0) * n) / (n - 2.0) * g1;
}

double kurtosis_g2(std::span<const double> x) noexcept {
  const double n = static_cast<double>(x.size());
  const double m = mean(x);
  double s2 = 0.0;
  double s4 = 0.0;
  for (double v : x) {
    const double d = v - m;
    const double d2 = d * d;
    s2 += d2;
    s4 += d2 * d2;
  }
  const double m2 = s2 / n;
  const double m4 = s4 / n;
  const double g2 = m4 / (m2 * m2) - 3.0;
  return (n - 1.0) * ((n + 1.0) * g2 + 6.0) / ((n - 3.0) * (n - 2.0));
}

double per_period_rate(double annual, double periods) noexcept {
  return std::pow(1.0 + annual, 1.0 / periods) - 1.0;
}

std::vector<double> drawdown_series(std::span<const double> returns) {
  std::vector<double> out;
  out.reserve(returns.size());
  double wealth = 1.0;
  double peak = 1.0;  // the initial capital counts as a peak
  for (double r : returns) {
    wealth = wealth * (1.0 + r);
    if (wealth > peak) peak = wealth;  // a NaN wealth leaves the peak as it is
    out.push_back(wealth / peak - 1.0);
  }
  return out;
}

}  // namespace kd::risk
