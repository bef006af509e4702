// Portfolio risk functions: covariance estimates and the measures built on them or on return series and
// weights.
//
// Sums run left to right in index order with one accumulator, started from -0.0 (the identity of
// addition); products run left to right.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/numtext.hpp"
#include "portfolio/args.hpp"
#include "portfolio/handlers.hpp"
#include "portfolio/numeric.hpp"
#include "portfolio/qp.hpp"
#include "risk/engine.hpp"

namespace kd::portfolio::handlers {

namespace {

// Relative tolerance of the symmetry test of a covariance matrix: |c_jk - c_kj| <= (|c_jk| + 1) x 1e-12.
constexpr double kSymmetryTolerance = 1e-12;
// How far a correlation matrix's diagonal may stand from 1, and how far beyond 1 its entries may reach.
constexpr double kCorrelationDiagonalTolerance = 1e-9;
constexpr double kCorrelationBound = 1.000000000001;  // 1 + 1e-12
// The fewest periods each estimate needs: two for a sample covariance, three for the sample
// deviations of the diversification ratio, one for a replayed scenario.
constexpr std::size_t kCovariancePeriods = 2;
constexpr std::size_t kDiversificationPeriods = 3;
constexpr std::size_t kScenarioPeriods = 1;
// risk_decomposition's error text spells out this 3, so the text must change with the value.
constexpr std::size_t kDecompositionPeriods = 3;
// How many of the largest weights concentration adds up.
constexpr std::size_t kTopWeights = 5;

// Callers pass non-empty vectors; an empty one would divide by zero.
double mean(const Vector& values) { return sum(values) / static_cast<double>(values.size()); }

// Sample standard deviation (divisor n - 1).
double sample_sd(const Vector& x) {
  // Needs at least two values because the divisor is n - 1. Example: 1, 2, 3 have mean 2 and
  // squared deviations summing to 2, so 2/2 gives a deviation of 1.
  const double m = mean(x);
  double s = -0.0;
  for (double v : x) s += (v - m) * (v - m);
  return std::sqrt(s / static_cast<double>(x.size() - 1));
}

// Each row must have an entry at index i.
Vector column(const Matrix& r, std::size_t i) {
  Vector out(r.size());
  for (std::size_t t = 0; t < r.size(); ++t) out[t] = r[t][i];
  return out;
}

Vector column_means(const Matrix& r) {
  // The width comes from the first row, so r must have at least one row; arg_returns_matrix
  // callers ask for one or more.
  Vector m(r.front().size());
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = mean(column(r, i));
  return m;
}

// The lower triangle copied onto the upper one.
void mirror(Matrix& c) {
  // Callers fill only entries with j ≤ i. Copying them across makes the result exactly symmetric,
  // not just symmetric within rounding.
  for (std::size_t i = 0; i < c.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) c[j][i] = c[i][j];
  }
}

Result<Matrix> arg_returns_matrix(const Json& args, std::size_t minimum) {
  Result<Matrix> r = arg_matrix(args, "returns");
  if (!r) return r;
  // minimum counts rows, that is periods, not assets.
  if (r->size() < minimum) return input_data_error("`returns` cần ít nhất " + uint_text(minimum) + " kỳ");
  return r;
}

// N x N, a diagonal of at least 0 and symmetric within tolerance; every fault names `cov`.
Status check_cov_matrix(const Matrix& c, std::size_t n) {
  // With n = 0 an empty matrix passes without front() being touched.
  if (c.size() != n || (n > 0 && c.front().size() != n)) {
    return input_data_error("`cov` phải là ma trận vuông " + uint_text(n) + " × " + uint_text(n));
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (c[j][j] < 0.0) return input_data_error("`cov` có phương sai âm trên đường chéo");
    for (std::size_t k = 0; k < j; ++k) {
      // The allowed gap grows with the entry. For c_jk = 0.5 the two mirrored entries may differ
      // by up to 1.5e-12.
      if (std::abs(c[j][k] - c[k][j]) > (std::abs(c[j][k]) + 1.0) * kSymmetryTolerance) {
        return input_data_error("`cov` phải đối xứng");
      }
    }
  }
  return ok_status();
}

struct WeightsCov {
  Vector weights;
  Matrix cov;
};

Result<WeightsCov> arg_weights_cov(const Json& args, std::string_view weights_key) {
  // The weights are read first, so their errors come first, and their length sets the size the
  // covariance must have.
  Result<Vector> w = arg_numbers(args, weights_key);
  if (!w) return std::move(w).error();
  Result<Matrix> c = arg_matrix(args, "cov");
  if (!c) return std::move(c).error();
  const Status checked = check_cov_matrix(*c, w->size());
  if (!checked) return checked.error();
  return WeightsCov{std::move(w).value(), std::move(c).value()};
}

// A quadratic form that rounding has pushed below zero counts as zero; NaN stays NaN.
double at_least_zero(double x) { return x > 0.0 || std::isnan(x) ? x : 0.0; }

// Divisor T - 1, hence the two-period minimum. Example: one asset with returns 0.01 and 0.03 has
// deviations of ±0.01, giving 0.0002 / 1 = 0.0002.
Matrix sample_covariance(const Matrix& r) {
  const std::size_t periods = r.size();
  const std::size_t n = r.front().size();
  const Vector m = column_means(r);
  Matrix s(n, Vector(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double acc = -0.0;
      for (std::size_t t = 0; t < periods; ++t) acc += (r[t][i] - m[i]) * (r[t][j] - m[j]);
      s[i][j] = acc / static_cast<double>(periods - 1);
    }
  }
  mirror(s);
  return s;
}

// Shrinkage of the covariance (divisor T) toward μ·I, μ its mean variance, with the intensity of
// Ledoit and Wolf (2004).
Json ledoit_wolf(const Matrix& r) {
  const std::size_t periods = r.size();
  const std::size_t n = r.front().size();
  const double t_count = static_cast<double>(periods);
  const double n_count = static_cast<double>(n);
  const Vector m = column_means(r);
  // c holds the demeaned returns, reused both for S and for the fourth-moment sum below.
  Matrix c(periods, Vector(n));
  for (std::size_t t = 0; t < periods; ++t) {
    for (std::size_t i = 0; i < n; ++i) c[t][i] = r[t][i] - m[i];
  }
  Matrix s(n, Vector(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double acc = -0.0;
      for (std::size_t t = 0; t < periods; ++t) acc += c[t][i] * c[t][j];
      // Divisor T, not T - 1, as the shrinkage intensity formula uses.
      s[i][j] = acc / t_count;
    }
  }
  mirror(s);

  double trace = -0.0;
  for (std::size_t i = 0; i < n; ++i) trace += s[i][i];
  // mu is the average variance, the scale of the identity target.
  const double mu = trace / n_count;
  // f is the squared Frobenius norm of S.
  double f = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) f += s[i][j] * s[i][j];
  }
  const double d2 = (mu * n_count * mu + (f - trace * 2.0 * mu)) / n_count;
  double delta = 0.0;
  if (d2 > 0.0) {
    double a = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        double acc = -0.0;
        for (std::size_t t = 0; t < periods; ++t) acc += c[t][i] * c[t][i] * (c[t][j] * c[t][j]);
        // Only j ≤ i is visited, so each off-diagonal pair is counted twice. a then equals Σ_t
        // Σ_ij c_ti²·c_tj².
        a += i == j ? acc : 2.0 * acc;
      }
    }
    // In exact arithmetic a/T ≥ f, the mean squared norm of the outer products being at least that
    // of their mean. So b2 ≥ 0 and delta below lies in [0, 1].
    const double b2 = (a / t_count - f) / (n_count * t_count);
    delta = std::min(b2, d2) / d2;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) s[i][j] = s[i][j] * (1.0 - delta);
  }
  // The result is (1 - delta)·S + delta·mu·I. Example: delta 0.25 and mu 0.04 turn a diagonal 0.05
  // into 0.0475 and an off-diagonal 0.02 into 0.015.
  for (std::size_t i = 0; i < n; ++i) s[i][i] = s[i][i] + mu * delta;

  Json out = Json::object();
  out["cov"] = json_rows(s);
  out["shrinkage"] = json_number(delta);
  return out;
}

// Exponentially weighted, mean zero: the row b steps before the last weighs λ^b (1 - λ) / (1 - λ^T).
Result<Json> ewma(const Json& args, const FunctionSpec& row, const Matrix& r) {
  const Result<double> lam = arg_number_or_default(args, row, "lam");
  if (!lam) return lam.error();
  if (!(*lam > 0.0 && *lam < 1.0)) return invalid_parameter_error("`lam` phải trong (0, 1)");
  const double l = *lam;
  const std::size_t periods = r.size();
  const std::size_t n = r.front().size();
  double l_to_t = 1.0;
  // λ^T by repeated multiplication, one factor per period.
  for (std::size_t b = 0; b < periods; ++b) l_to_t *= l;
  Matrix c(n, Vector(n, 0.0));
  // Rows are added from the last to the first, the power of λ growing one factor per row.
  double l_to_b = 1.0;
  for (std::size_t b = 0; b < periods; ++b) {
    // This row shadows the FunctionSpec parameter of the same name; it is the return row b steps
    // before the last.
    const Vector& row = r[periods - 1 - b];
    // The weights sum to 1 over the T rows. With λ 0.5 and T 2, the last row weighs 0.5/0.75 = 2/3
    // and the first 1/3.
    const double weight = l_to_b * (1.0 - l) / (1.0 - l_to_t);
    for (std::size_t i = 0; i < n; ++i) {
      // Returns are used raw, with no mean subtracted.
      for (std::size_t j = 0; j <= i; ++j) c[i][j] = c[i][j] + weight * row[i] * row[j];
    }
    l_to_b *= l;
  }
  mirror(c);
  Json out = Json::object();
  out["cov"] = json_rows(c);
  out["lam"] = json_number(l);
  return out;
}

}  // namespace

Result<Json> covariance(const Json& args, const FunctionSpec& row) {
  // At least two periods are required for every method, even ewma, which subtracts no mean.
  Result<Matrix> returns = arg_returns_matrix(args, kCovariancePeriods);
  if (!returns) return std::move(returns).error();
  Result<std::string> method = arg_string_or_default(args, row, "method");
  if (!method) return std::move(method).error();
  if (*method == "sample") {
    Json out = Json::object();
    out["cov"] = json_rows(sample_covariance(*returns));
    return out;
  }
  if (*method == "ledoit_wolf") return ledoit_wolf(*returns);
  if (*method == "ewma") return ewma(args, row, *returns);
  return invalid_parameter_error("method phải là sample, ledoit_wolf hoặc ewma, không phải `" + *method +
                                 "`");
}

Result<Json> portfolio_risk(const Json& args, const FunctionSpec& /*row*/) {
  Result<WeightsCov> in = arg_weights_cov(args, "weights");
  if (!in) return std::move(in).error();
  const Vector& w = in->weights;
  // v is Σw, so the variance below is wᵀΣw.
  const Vector v = mat_vec(in->cov, w);
  const double variance = dot(w, v);
  if (variance <= 0.0) {
    return input_data_error("phương sai danh mục bằng 0; không tính được đóng góp rủi ro");
  }
  const double sigma = std::sqrt(variance);
  Vector marginal(w.size());
  Vector component(w.size());
  Vector percent(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Marginal risk is (Σw)_i/σ. Components sum to σ and percents to 1. Example: Σ = diag(0.04,
    // 0.01) with w = (0.5, 0.5) gives σ ≈ 0.1118 and percents 0.8 and 0.2.
    marginal[i] = v[i] / sigma;
    component[i] = w[i] * marginal[i];
    percent[i] = component[i] / sigma;
  }
  Json out = Json::object();
  out["volatility"] = json_number(sigma);
  out["variance"] = json_number(variance);
  out["marginal"] = json_numbers(marginal);
  out["component"] = json_numbers(component);
  out["percent"] = json_numbers(percent);
  return out;
}

Result<Json> ex_ante_tracking_error(const Json& args, const FunctionSpec& /*row*/) {
  Result<WeightsCov> in = arg_weights_cov(args, "active_weights");
  if (!in) return std::move(in).error();
  const double form = quad_form(in->cov, in->weights);
  Json out = Json::object();
  // The clamp keeps a rounding-negative form from taking the square root of a negative number.
  out["tracking_error"] = json_number(std::sqrt(at_least_zero(form)));
  return out;
}

Result<Json> parametric_var(const Json& args, const FunctionSpec& row) {
  Result<WeightsCov> in = arg_weights_cov(args, "weights");
  if (!in) return std::move(in).error();
  const Vector& w = in->weights;
  const std::size_t n = w.size();
  Result<Vector> mean_read = arg_numbers_of_len(args, "mean", n, 0.0);
  if (!mean_read) return std::move(mean_read).error();
  const Vector& mu = *mean_read;
  const Result<double> level = arg_number_or_default(args, row, "level");
  if (!level) return level.error();
  // level ≥ 0.5 keeps z non-negative; for 0.95, z is about 1.645.
  if (!(*level >= 0.5 && *level < 1.0)) {
    return invalid_parameter_error("`level` phải trong [0.5, 1), ví dụ 0.95");
  }
  const double z = risk::inverse_normal_cdf(*level);
  const Vector v = mat_vec(in->cov, w);
  const double variance = dot(w, v);
  // A negative variance is not refused: its square root is NaN and so is every value built on it.
  if (variance == 0.0) return input_data_error("phương sai danh mục bằng 0");
  const double sigma = std::sqrt(variance);
  Vector marginal(n);
  Vector component(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Marginal VaR is z·(Σw)_i/σ - μ_i. The components w_i·marginal_i sum to the VaR below.
    marginal[i] = v[i] * z / sigma - mu[i];
    component[i] = w[i] * marginal[i];
  }
  // VaR as a fraction of portfolio value: z·σ minus the expected return wᵀμ.
  const double var = z * sigma - dot(w, mu);
  const Result<std::optional<double>> value = arg_optional_number(args, "value");
  if (!value) return value.error();

  Json out = Json::object();
  out["var"] = json_number(var);
  // The test is on whether a value was given, not on the number, so a value of 0 still yields an
  // amount of 0.
  out["amount"] = *value ? json_number(var * **value) : Json(nullptr);
  out["marginal"] = json_numbers(marginal);
  out["component"] = json_numbers(component);
  out["z"] = json_number(z);
  out["volatility"] = json_number(sigma);
  return out;
}

Result<Json> crisis_covariance(const Json& args, const FunctionSpec& /*row*/) {
  Result<Matrix> cov = arg_matrix(args, "cov");
  if (!cov) return std::move(cov).error();
  Result<Matrix> corr = arg_matrix(args, "crisis_corr");
  if (!corr) return std::move(corr).error();
  const Matrix& c = *cov;
  const Matrix& p = *corr;
  // The size comes from the cov rows, and crisis_corr must match it.
  const std::size_t n = c.size();
  // Both matrices go through the covariance test, whose messages name `cov`.
  for (const Matrix* m : {&c, &p}) {
    const Status checked = check_cov_matrix(*m, n);
    if (!checked) return checked.error();
  }
  bool correlation = true;
  for (std::size_t i = 0; i < n; ++i) {
    // The correlation test runs after both matrices passed the square, symmetry and diagonal test.
    correlation = correlation && std::abs(p[i][i] - 1.0) <= kCorrelationDiagonalTolerance;
    for (std::size_t j = 0; j < n; ++j) correlation = correlation && std::abs(p[i][j]) <= kCorrelationBound;
  }
  if (!correlation) {
    return input_data_error("`crisis_corr` phải có đường chéo bằng 1 và phần tử trong [−1, 1]");
  }
  Vector s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = std::sqrt(c[i][i]);
  Matrix out_cov(n, Vector(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Each volatility comes from the covariance's diagonal. Example: variances 0.04 and 0.09 with
    // correlation 0.9 give 0.2 × 0.3 × 0.9 = 0.054. The diagonal uses p_ii, which may sit up to
    // 1e-9 from 1.
    for (std::size_t j = 0; j < n; ++j) out_cov[i][j] = s[j] * s[i] * p[i][j];
  }
  Json out = Json::object();
  out["cov"] = json_rows(out_cov);
  return out;
}

Result<Json> risk_decomposition(const Json& args, const FunctionSpec& /*row*/) {
  Result<Vector> returns = arg_numbers(args, "returns");
  if (!returns) return std::move(returns).error();
  Result<Vector> benchmark = arg_numbers(args, "benchmark");
  if (!benchmark) return std::move(benchmark).error();
  const Vector& r = *returns;
  const Vector& m = *benchmark;
  if (r.size() != m.size() || r.size() < kDecompositionPeriods) {
    return input_data_error("`returns` và `benchmark` cần cùng độ dài, ít nhất 3 kỳ");
  }
  // The variances are the squares of the deviations, as the single-index model writes them.
  const double sd_r = sample_sd(r);
  const double sd_m = sample_sd(m);
  const double var_r = sd_r * sd_r;
  const double var_m = sd_m * sd_m;
  if (var_r <= 0.0 || var_m <= 0.0) return input_data_error("chuỗi lợi suất không đổi; phương sai bằng 0");
  const double mean_r = mean(r);
  const double mean_m = mean(m);
  double co = -0.0;
  for (std::size_t i = 0; i < r.size(); ++i) co += (r[i] - mean_r) * (m[i] - mean_m);
  // Beta is the sample covariance (divisor n - 1) over the benchmark's sample variance.
  const double beta = co / static_cast<double>(r.size() - 1) / var_m;
  // Example: beta 1.2 and benchmark variance 0.0004 give systematic 0.000576. Idiosyncratic
  // variance is what remains of var_r.
  const double systematic = var_m * (beta * beta);

  Json out = Json::object();
  out["beta"] = json_number(beta);
  out["total_variance"] = json_number(var_r);
  out["systematic_variance"] = json_number(systematic);
  out["idiosyncratic_variance"] = json_number(var_r - systematic);
  out["systematic_share"] = json_number(systematic / var_r);
  return out;
}

Result<Json> stress(const Json& args, const FunctionSpec& /*row*/) {
  Result<Vector> weights = arg_numbers(args, "weights");
  if (!weights) return std::move(weights).error();
  Result<Vector> shocks = arg_numbers(args, "shocks");
  if (!shocks) return std::move(shocks).error();
  if (weights->size() != shocks->size()) return input_data_error("`weights` và `shocks` phải cùng độ dài");
  Vector c(weights->size());
  // Each contribution is weight times shock, and the portfolio return is their sum.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = (*weights)[i] * (*shocks)[i];
  Json out = Json::object();
  out["portfolio_return"] = json_number(sum(c));
  out["contributions"] = json_numbers(c);
  return out;
}

Result<Json> scenario_replay(const Json& args, const FunctionSpec& /*row*/) {
  Result<Matrix> returns = arg_returns_matrix(args, kScenarioPeriods);
  if (!returns) return std::move(returns).error();
  Result<Vector> weights = arg_numbers(args, "weights");
  if (!weights) return std::move(weights).error();
  const Matrix& r = *returns;
  Vector w = std::move(weights).value();
  if (w.size() != r.front().size()) {
    return input_data_error("`weights` phải có số phần tử bằng số cột của `returns`");
  }
  const std::size_t periods = r.size();
  Vector p(periods);
  Vector path(periods);
  double wealth = 1.0;
  double peak = 1.0;  // the starting wealth counts as a peak
  double max_drawdown = 0.0;
  for (std::size_t t = 0; t < periods; ++t) {
    // Uses the weights as they have drifted through the earlier periods, not the starting ones.
    p[t] = dot(w, r[t]);
    const double g = 1.0 + p[t];
    // Refusing g ≤ 0 keeps wealth positive and keeps the division by g below away from zero.
    if (g <= 0.0) return input_data_error("danh mục mất trắng trong kịch bản");
    // Weights need not sum to 1: what they leave out is carried as a constant share.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = w[i] * (1.0 + r[t][i]) / g;
    wealth = wealth * (1.0 + p[t]);
    path[t] = wealth - 1.0;
    if (wealth > peak) peak = wealth;
    // Drawdown is measured from the running peak. Wealth 1.2 followed by 0.9 gives 0.9/1.2 - 1 =
    // -0.25, and max_drawdown never rises above 0.
    const double drawdown = wealth / peak - 1.0;
    if (drawdown < max_drawdown) max_drawdown = drawdown;
  }
  Json out = Json::object();
  out["cumulative_return"] = json_number(path.back());
  out["max_drawdown"] = json_number(max_drawdown);
  out["path"] = json_numbers(path);
  out["returns"] = json_numbers(p);
  return out;
}

Result<Json> diversification_ratio_cfa(const Json& args, const FunctionSpec& /*row*/) {
  Result<Matrix> returns = arg_returns_matrix(args, kDiversificationPeriods);
  if (!returns) return std::move(returns).error();
  const Matrix& r = *returns;
  const double n = static_cast<double>(r.front().size());
  Vector equal(r.size());
  // The equal-weight portfolio's return for each period is the mean across assets.
  for (std::size_t t = 0; t < r.size(); ++t) equal[t] = sum(r[t]) / n;
  const double equal_sd = sample_sd(equal);
  double sds = -0.0;
  for (std::size_t i = 0; i < r.front().size(); ++i) sds += sample_sd(column(r, i));
  const double average_sd = sds / n;
  Json out = Json::object();
  // Sample deviation is a norm, so in exact arithmetic the equal-weight deviation is at most the
  // average deviation and the ratio at most 1.
  out["ratio"] = json_number(equal_sd / average_sd);
  out["equal_weight_sd"] = json_number(equal_sd);
  out["average_sd"] = json_number(average_sd);
  return out;
}

Result<Json> concentration(const Json& args, const FunctionSpec& /*row*/) {
  Result<Vector> weights = arg_numbers(args, "weights");
  if (!weights) return std::move(weights).error();
  Vector w = std::move(weights).value();
  bool valid = !w.empty();
  for (double x : w) valid = valid && !(x < 0.0);
  if (!valid) return input_data_error("`weights` không rỗng, không âm");
  double hhi = -0.0;
  for (double x : w) hhi += x * x;
  // hhi is zero only when every weight is zero, and then effective_n is NaN.
  const double effective = hhi > 0.0 ? 1.0 / hhi : std::numeric_limits<double>::quiet_NaN();
  // Largest first in the IEEE total order (+0 before -0).
  std::sort(w.begin(), w.end(), [](double a, double b) { return total_order_key(a) > total_order_key(b); });
  double top = -0.0;
  for (std::size_t i = 0; i < std::min(kTopWeights, w.size()); ++i) top += w[i];
  Json out = Json::object();
  out["hhi"] = json_number(hhi);
  out["effective_n"] = json_number(effective);
  out["max_weight"] = json_number(w.front());
  out["top5_weight"] = json_number(top);
  return out;
}

Result<Json> liquidity_days(const Json& args, const FunctionSpec& row) {
  Result<Vector> weights = arg_numbers(args, "weights");
  if (!weights) return std::move(weights).error();
  Result<Vector> prices = arg_numbers(args, "prices");
  if (!prices) return std::move(prices).error();
  Result<Vector> adv = arg_numbers(args, "adv");
  if (!adv) return std::move(adv).error();
  const Result<double> capital = arg_number(args, "capital");
  if (!capital) return capital.error();
  const Result<double> participation = arg_number_or_default(args, row, "participation");
  if (!participation) return participation.error();
  const Vector& w = *weights;
  const Vector& price = *prices;
  const Vector& volume = *adv;
  if (w.size() != price.size() || w.size() != volume.size()) {
    return input_data_error("`weights`, `prices`, `adv` phải cùng độ dài");
  }
  bool valid = *capital > 0.0 && *participation > 0.0 && *participation <= 1.0;
  for (double x : price) valid = valid && x > 0.0;
  for (double x : volume) valid = valid && x > 0.0;
  if (!valid) {
    return invalid_parameter_error("`participation` trong (0, 1]; vốn, giá, khối lượng phải dương");
  }
  Vector days(w.size());
  // max_days starts at 0, so negative days from negative weights never raise it.
  double max_days = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Shares held, capital·w/price, over the shares tradable per day, participation·adv. Example:
    // capital 1e6, w 0.1 and price 50 give 2000 shares; adv 10000 at 0.2 also gives 2000, so 1
    // day.
    days[i] = *capital * w[i] / price[i] / (*participation * volume[i]);
    if (days[i] > max_days) max_days = days[i];
  }
  Json out = Json::object();
  out["days"] = json_numbers(days);
  out["max_days"] = json_number(max_days);
  return out;
}

}  // namespace kd::portfolio::handlers
