// The measures that need no benchmark. Notation: n returns r, P periods per year, rf_p and mar_p
// the per-period rates of the annual rf and mar, alpha = 1 - level.
#include "risk/measures.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "risk/stats.hpp"

namespace kd::risk::measures {
namespace {

// sqrt(2 pi) as float64 evaluates it, sqrt(2.0 * pi) = 2.50662827463100024161...: one ulp below
// the correctly rounded value, kept so that the normal density agrees with the usual libraries.
constexpr double kSqrtTwoPi = 2.5066282746310002;

// The daily limit counts as hit from half a percentage point below it (prices are rounded to
// the exchange's tick, so a session at the limit seldom shows the exact limit as its return).
constexpr double kLimitTolerance = 0.005;

double count_ratio(std::size_t count, std::size_t n) {
  return static_cast<double>(count) / static_cast<double>(n);
}

double product_of_growth(std::span<const double> r) {
  double p = 1.0;
  for (double v : r) p = p * (1.0 + v);
  return p;
}

double alpha_of(const RiskOptions& opt) { return 1.0 - opt.level; }

double max_drawdown_value(std::span<const double> r) {
  double worst = 0.0;
  for (double d : drawdown_series(r)) {
    if (d < worst) worst = d;  // NaN drawdowns are skipped
  }
  return worst;
}

double annual_return_value(std::span<const double> r, double periods) {
  return std::pow(product_of_growth(r), periods / static_cast<double>(r.size())) - 1.0;
}

double downside_deviation_value(std::span<const double> r, const RiskOptions& opt) {
  const double mar_p = per_period_rate(opt.mar, opt.periods);
  double s = 0.0;
  for (double v : r) {
    const double d = std::min(v - mar_p, 0.0);  // keeps a NaN difference
    s += d * d;
  }
  const double divisor = static_cast<double>(r.size()) - static_cast<double>(opt.downside_ddof);
  return std::sqrt(s / divisor) * std::sqrt(opt.periods);
}

// The Cornish-Fisher expansion of the normal quantile z for skewness s and excess kurtosis k.
double cornish_fisher_z(double z, double s, double k) {
  const double z2 = z * z;
  const double z3 = z * z * z;
  return z + (z2 - 1.0) * s / 6.0 + (z3 - 3.0 * z) * k / 24.0 - (2.0 * z3 - 5.0 * z) * (s * s) / 36.0;
}

}  // namespace

Result<double> cumulative_return(const MeasureInput& in) { return product_of_growth(in.r) - 1.0; }

Result<double> annual_return(const MeasureInput& in) { return annual_return_value(in.r, in.opt.periods); }

Result<double> annual_volatility(const MeasureInput& in) {
  return sample_std(in.r, 1.0) * std::sqrt(in.opt.periods);
}

Result<double> sharpe_ratio(const MeasureInput& in) {
  const double rf_p = per_period_rate(in.opt.rf, in.opt.periods);
  std::vector<double> e(in.r.begin(), in.r.end());
  for (double& v : e) v = v - rf_p;
  return mean(e) / sample_std(e, 1.0) * std::sqrt(in.opt.periods);
}

Result<double> downside_deviation(const MeasureInput& in) { return downside_deviation_value(in.r, in.opt); }

Result<double> sortino_ratio(const MeasureInput& in) {
  const double mar_p = per_period_rate(in.opt.mar, in.opt.periods);
  return (mean(in.r) - mar_p) * in.opt.periods / downside_deviation_value(in.r, in.opt);
}

Result<double> max_drawdown(const MeasureInput& in) { return max_drawdown_value(in.r); }

Result<double> calmar_ratio(const MeasureInput& in) {
  return annual_return_value(in.r, in.opt.periods) / std::fabs(max_drawdown_value(in.r));
}

Result<double> ulcer_index(const MeasureInput& in) {
  double s = 0.0;
  for (double d : drawdown_series(in.r)) s += d * d;
  return std::sqrt(s / static_cast<double>(in.r.size()));
}

Result<double> skew(const MeasureInput& in) { return skew_g1(in.r); }

Result<double> kurtosis(const MeasureInput& in) { return kurtosis_g2(in.r); }

Result<double> var_historical(const MeasureInput& in) { return -linear_quantile(in.r, alpha_of(in.opt)); }

Result<double> var_normal(const MeasureInput& in) {
  const double z = inverse_normal_cdf(alpha_of(in.opt));
  return -(mean(in.r) + z * sample_std(in.r, 1.0));
}

Result<double> var_cornish_fisher(const MeasureInput& in) {
  const double z = inverse_normal_cdf(alpha_of(in.opt));
  const double z_cf = cornish_fisher_z(z, skew_g1(in.r), kurtosis_g2(in.r));
  return -(mean(in.r) + z_cf * sample_std(in.r, 1.0));
}

Result<double> cvar_historical(const MeasureInput& in) {
  const double cutoff = linear_quantile(in.r, alpha_of(in.opt));
  double s = 0.0;
  std::size_t count = 0;
  for (double v : in.r) {
    if (v <= cutoff) {
      s += v;
      ++count;
    }
  }
  return -(s / static_cast<double>(count));
}

Result<double> cvar_normal(const MeasureInput& in) {
  const double a = alpha_of(in.opt);
  const double z = inverse_normal_cdf(a);
  const double density = std::exp(-(z * z) / 2.0) / kSqrtTwoPi;
  return -(mean(in.r) - sample_std(in.r, 1.0) * density / a);
}

Result<double> zero_return_ratio(const MeasureInput& in) {
  std::size_t count = 0;
  for (double v : in.r) count += (v == 0.0) ? 1 : 0;  // -0.0 too
  return count_ratio(count, in.r.size());
}

Result<double> limit_hit_ratio(const MeasureInput& in) {
  const double threshold = in.opt.limit - kLimitTolerance;
  std::size_t count = 0;
  for (double v : in.r) count += (std::fabs(v) >= threshold) ? 1 : 0;
  return count_ratio(count, in.r.size());
}

Result<double> omega_ratio(const MeasureInput& in) {
  const double mar_p = per_period_rate(in.opt.mar, in.opt.periods);
  double gains = 0.0;
  double losses = 0.0;
  for (double v : in.r) {
    gains += std::max(v - mar_p, 0.0);  // keeps a NaN difference
    losses += std::max(mar_p - v, 0.0);
  }
  if (losses <= 0.0) return DavivError::input_data("không có kỳ nào dưới ngưỡng; Omega không xác định");
  return gains / losses;
}

Result<double> tail_ratio(const MeasureInput& in) {
  const double low = linear_quantile(in.r, 0.05);
  if (low == 0.0) {
    return DavivError::input_data("phân vị 5% bằng 0 (nhiều phiên đứng giá); tail ratio không xác định");
  }
  return std::fabs(linear_quantile(in.r, 0.95) / low);
}

Result<double> stability(const MeasureInput& in) {
  const std::size_t n = in.r.size();
  std::vector<double> y(n);
  std::vector<double> t(n);
  double running = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    running += std::log1p(in.r[i]);
    y[i] = running;
    t[i] = static_cast<double>(i);
  }
  const double c = sample_cov(y, t) / std::sqrt(sample_cov(t, t) * sample_cov(y, y));
  return c * c;
}

}  // namespace kd::risk::measures
