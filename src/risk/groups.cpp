// Series functions of the risk family: compounding within runs of group ids, Amihud illiquidity
// and simple returns of prices.
#include <cmath>
#include <string>

#include "common/numtext.hpp"
#include "risk/engine.hpp"

namespace kd::risk {

std::vector<double> compound_groups(std::span<const double> returns, std::span<const double> groups) {
  std::vector<double> out;
  const std::size_t n = returns.size();
  double growth = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    growth = (returns[j] + 1.0) * growth;
    // Float comparison: -0.0 equals 0.0 and a NaN id equals nothing, so it is a run by itself.
    const bool run_ends = j + 1 == n || !(groups[j + 1] == groups[j]);
    if (run_ends) {
      out.push_back(growth - 1.0);
      growth = 1.0;
    }
  }
  return out;
}

Result<std::vector<double>> amihud(std::span<const double> returns, std::span<const double> value,
                                   double scale, std::optional<std::uint64_t> window, std::uint64_t min_obs) {
  if (returns.size() != value.size()) {
    return DavivError::input_data("lợi suất và giá trị giao dịch phải cùng độ dài, đã căn ngày");
  }
  bool clean = true;
  for (double r : returns) clean = clean && std::isfinite(r);
  for (double v : value) clean = clean && std::isfinite(v) && !(v < 0.0);  // -0.0 is zero
  if (!clean) return DavivError::input_data("lợi suất có NaN, hoặc giá trị giao dịch âm hay NaN");
  // A NaN scale is refused as well: it would turn every value into NaN.
  if (!(scale > 0.0) || min_obs == 0) return DavivError::invalid_parameter("scale phải dương, min_obs ≥ 1");

  const std::size_t n = returns.size();
  // Sessions without trades (traded value 0) have no value.
  std::vector<double> session(n, 0.0);
  std::vector<bool> traded(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (value[i] > 0.0) {
      session[i] = std::fabs(returns[i]) / value[i] * scale;
      traded[i] = true;
    }
  }

  if (!window) {
    double s = 0.0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (traded[i]) {
        s += session[i];
        ++count;
      }
    }
    if (count < min_obs)
      return DavivError::input_data("cần ít nhất " + uint_text(min_obs) + " phiên có giao dịch");
    return std::vector<double>{s / static_cast<double>(count)};
  }

  const std::uint64_t w = *window;
  if (w == 0) return DavivError::invalid_parameter("window phải ≥ 1");
  std::vector<double> out(n, std::nan(""));
  for (std::size_t t = 0; t < n; ++t) {
    if (t + 1 < w) continue;
    // Each window is summed afresh from its oldest session, so every position is the plain mean
    // of its own sessions.
    double s = 0.0;
    std::uint64_t count = 0;
    for (std::size_t i = t + 1 - w; i <= t; ++i) {
      if (traded[i]) {
        s += session[i];
        ++count;
      }
    }
    if (count >= min_obs) out[t] = s / static_cast<double>(count);
  }
  return out;
}

std::vector<double> simple_returns(std::span<const double> prices) {
  std::vector<double> out;
  if (prices.size() < 2) return out;
  out.reserve(prices.size() - 1);
  for (std::size_t i = 0; i + 1 < prices.size(); ++i) {
    const double p = prices[i];
    const double q = prices[i + 1];
    out.push_back(std::isfinite(p) && p > 0.0 && std::isfinite(q) ? q / p - 1.0 : std::nan(""));
  }
  return out;
}

}  // namespace kd::risk
