// The measures that compare the returns r with a benchmark m paired by position. Notation as in
// measures.cpp; e are the excess returns r - rf_p.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "risk/measures.hpp"
#include "risk/ols.hpp"
#include "risk/stats.hpp"

namespace kd::risk {
namespace {

enum class BenchmarkSide { down, up };

// The pairs whose benchmark value is below zero (down) or above it (up), in series order; a
// benchmark value of exactly zero goes to neither side.
std::pair<std::vector<double>, std::vector<double>> split_by_benchmark_sign(BenchmarkSide side,
                                                                            std::span<const double> r,
                                                                            std::span<const double> m) {
  std::pair<std::vector<double>, std::vector<double>> kept;
  for (std::size_t i = 0; i < m.size(); ++i) {
    const bool keep = side == BenchmarkSide::down ? m[i] < 0.0 : m[i] > 0.0;
    if (keep) {
      kept.first.push_back(r[i]);
      kept.second.push_back(m[i]);
    }
  }
  return kept;
}

}  // namespace

namespace measures {
namespace {

double beta_of(std::span<const double> r, std::span<const double> m) {
  return sample_cov(r, m) / sample_cov(m, m);
}

std::vector<double> minus(std::span<const double> x, std::span<const double> y) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] - y[i];
  return out;
}

std::vector<double> minus(std::span<const double> x, double c) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] - c;
  return out;
}

// Mean of a_i = (r_i - rf_p) - beta (m_i - rf_p), the per-period Jensen alpha.
double mean_jensen_alpha(const MeasureInput& in) {
  const double rf_p = per_period_rate(in.opt.rf, in.opt.periods);
  const double b = beta_of(in.r, in.m);
  std::vector<double> a(in.r.size());
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (in.r[i] - rf_p) - b * (in.m[i] - rf_p);
  return mean(a);
}

double m2_value(const MeasureInput& in) {
  const double root_p = std::sqrt(in.opt.periods);
  const std::vector<double> e = minus(in.r, per_period_rate(in.opt.rf, in.opt.periods));
  return in.opt.rf + (mean(e) / sample_std(e, 1.0) * root_p) * (sample_std(in.m, 1.0) * root_p);
}

// At least this many kept pairs for a beta of one side of the market.
constexpr std::size_t kMinSidePairs = 3;

Result<double> side_beta(BenchmarkSide side, const MeasureInput& in) {
  const auto [r, m] = split_by_benchmark_sign(side, in.r, in.m);
  if (m.size() < kMinSidePairs || sample_cov(m, m) <= 0.0) {
    return DavivError::input_data("quá ít kỳ chuẩn so sánh cùng chiều để tính beta");
  }
  return beta_of(r, m);
}

}  // namespace

Result<double> beta(const MeasureInput& in) { return beta_of(in.r, in.m); }

Result<double> alpha(const MeasureInput& in) { return in.opt.periods * mean_jensen_alpha(in); }

Result<double> alpha_compounded(const MeasureInput& in) {
  return std::pow(1.0 + mean_jensen_alpha(in), in.opt.periods) - 1.0;
}

Result<double> r_squared(const MeasureInput& in) {
  const double c = sample_cov(in.r, in.m) / std::sqrt(sample_cov(in.m, in.m) * sample_cov(in.r, in.r));
  return c * c;
}

Result<double> tracking_error(const MeasureInput& in) {
  return sample_std(minus(in.r, in.m), 1.0) * std::sqrt(in.opt.periods);
}

Result<double> information_ratio(const MeasureInput& in) {
  const std::vector<double> active = minus(in.r, in.m);
  return mean(active) / sample_std(active, 1.0) * std::sqrt(in.opt.periods);
}

Result<double> treynor_ratio(const MeasureInput& in) {
  const std::vector<double> e = minus(in.r, per_period_rate(in.opt.rf, in.opt.periods));
  return in.opt.periods * mean(e) / beta_of(in.r, in.m);
}

Result<double> m2(const MeasureInput& in) { return m2_value(in); }

Result<double> m2_alpha(const MeasureInput& in) { return m2_value(in) - in.opt.periods * mean(in.m); }

Result<double> down_beta(const MeasureInput& in) { return side_beta(BenchmarkSide::down, in); }

Result<double> up_beta(const MeasureInput& in) { return side_beta(BenchmarkSide::up, in); }

Result<double> dimson_beta(const MeasureInput& in) {
  const std::size_t n = in.r.size();
  const std::uint64_t lags = in.opt.dimson_lags;
  // Regression rows t = L .. n - L - 1: T = n - 2L of them, computed so that no L overflows.
  const std::size_t rows = (lags < n && n - lags > lags) ? n - lags - lags : 0;
  // rows > 0 means 2L < n, so 2L + 3 cannot overflow here.
  if (rows == 0 || rows < 2 * lags + 3) return DavivError::input_data("chuỗi quá ngắn cho beta Dimson");

  const std::size_t width = 2 * lags + 1;
  const std::span<const double> y = in.r.subspan(lags, rows);
  // Column k = -L .. L holds m_{t - k}: the benchmark L periods later first, L periods earlier
  // last. Each column is a window of m, so nothing is copied.
  std::vector<std::span<const double>> columns(width);
  for (std::size_t ci = 0; ci < width; ++ci) columns[ci] = in.m.subspan(2 * lags - ci, rows);

  const auto coef = ols_fit(y, columns);
  if (!coef) return DavivError::input_data("ma trận hồi quy suy biến");
  double slopes = 0.0;
  for (std::size_t i = 1; i < coef->size(); ++i) slopes += (*coef)[i];
  return slopes;
}

}  // namespace measures
}  // namespace kd::risk
