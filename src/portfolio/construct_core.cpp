/*
 * Computes the numbers behind portfolio construction: checks on the covariance, mean returns and
 * weight bounds; quadratic programs for minimum variance and for a target return; searches over
 * target return for a volatility target or the best Sharpe ratio; a Newton solver for risk
 * budgets; and a posterior mean and covariance from linear views. The mean-variance optimisers
 * share one path. return_range solves the minimum-variance program and finds the highest
 * attainable return by greedy filling. solve_for_return then solves a target-return program and
 * refuses any solve that did not converge. efficient_risk bisects, max_sharpe runs a
 * golden-section search and frontier samples evenly, all over that return interval. The optimisers
 * index lower, upper and mu by the size of cov and dereference mu without checks, so the check
 * functions come first.
 */
#include "portfolio/construct_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "common/numtext.hpp"
#include "portfolio/numeric.hpp"

namespace kd::portfolio {
namespace {

// Eigenvalues of the symmetric part down to -this times its Frobenius norm (which bounds the
// largest eigenvalue) count as rounding, so singular covariances estimated from few
// observations pass. Rounding in the factorisation is about n·2^-53 of the norm, far below it.
constexpr double kSemidefiniteTolerance = 1e-10;
// Relative symmetry tolerance of `cov`: |cov_ij - cov_ji| ≤ (|cov_ij| + 1)·1e-12.
constexpr double kSymmetry = 1e-12;
// 1 ± 1e-12 as float64: slack of the test that the bounds admit weights summing to 1.
constexpr double kSumAbove = 1.000000000001;
constexpr double kSumBelow = 0.999999999999;
// Slack of a target return outside the attainable range, and of a target volatility below the
// minimum-variance portfolio's.
constexpr double kTargetSlack = 1e-12;
// Search limits of efficient_risk's bisection and max_sharpe's golden-section search.
constexpr int kSearchSteps = 200;
// 1/φ, the golden-section ratio (√5 - 1)/2.
constexpr double kGolden = 0.6180339887498949;
// The golden-section search stops when the bracket is within (|hi| + 1)·1e-15.
constexpr double kGoldenWidth = 1e-15;
// Tangency refinement: weights above this are in the support, and must stay this far below
// their upper bound; refined weights may exceed a bound by kBoundSlack.
constexpr double kSupport = 1e-9;
constexpr double kBoundSlack = 1e-12;
// Risk parity (Spinu 2013): gradient norm that ends Newton's method, Newton iteration limit,
// Armijo constant, smallest backtracking step and the budget deviation of a converged result.
constexpr double kGradientStop = 1e-15;
constexpr std::uint64_t kNewtonLimit = 200;
constexpr double kArmijo = 1e-4;
constexpr double kSmallestStep = 1e-12;
constexpr double kBudgetDeviation = 1e-10;

// Every unconverged solve becomes the same input-data error, with the KKT residual written by
// residual_text.
DavivError not_converged_error(double residual) {
  return DavivError::input_data("bộ giải không hội tụ (phần dư KKT " + residual_text(residual) +
                                "); kiểm tra ma trận hiệp phương sai");
}

// √max(xᵀΣx, 0).
double volatility_of(const Matrix& cov, const Vector& x) {
  // The clamp turns a quadratic form that rounding pushed slightly below zero into a volatility of
  // 0 instead of NaN.
  return std::sqrt(std::max(quad_form(cov, x), 0.0));
}

// (mu·v - rf) / √(vᵀΣv), without a clamp.
double sharpe_of(const ConstructInputs& in, const Vector& v, double rf) {
  // A zero variance here gives an infinite or NaN ratio, since there is no clamp.
  return (dot(*in.mu, v) - rf) / std::sqrt(quad_form(in.cov, v));
}

QpProblem budget_problem(const ConstructInputs& in) {
  const std::size_t n = in.cov.size();
  // Positional fields: the covariance as the quadratic term, a zero linear term, a single equality
  // row of ones with right-hand side 1, and the weight bounds.
  return QpProblem{in.cov, Vector(n, 0.0), Matrix{Vector(n, 1.0)}, Vector{1.0}, in.lower, in.upper};
}

// Tangency weights Σ_J⁻¹(mu_J - rf), normalised, on the support J of x; nothing when the support
// does not allow it (a weight at its upper bound, a positive lower bound outside J, a singular or
// sign-changing solution, a refined weight outside its bounds).
std::optional<Vector> tangency_on_support(const ConstructInputs& in, const Vector& x, double rf) {
  const std::size_t n = x.size();
  std::vector<std::size_t> support;
  for (std::size_t i = 0; i < n; ++i) {
    // A weight above kSupport counts as held. A held weight must also sit kSupport below its upper
    // bound, because the closed form treats every held weight as free.
    if (x[i] > kSupport) {
      if (!(in.upper[i] - x[i] > kSupport)) return std::nullopt;
      support.push_back(i);
    } else if (in.lower[i] != 0.0) {
      // An unheld asset with a nonzero lower bound would have to sit at that bound, while the
      // closed form gives it zero, so the support is rejected.
      return std::nullopt;
    }
  }
  const std::size_t s = support.size();
  Matrix sub(s, Vector(s));
  Vector excess(s);
  for (std::size_t a = 0; a < s; ++a) {
    for (std::size_t b = 0; b < s; ++b) sub[a][b] = in.cov[support[a]][support[b]];
    excess[a] = (*in.mu)[support[a]] - rf;
  }
  // Solving Σ_J z = mu_J - rf gives the unnormalised direction. Dividing by its sum h makes the
  // weights sum to 1.
  std::optional<Vector> z = solve_linear(sub, excess);
  if (!z) return std::nullopt;
  const double h = sum(*z);
  // Requires h > 0 and every z ≥ 0 so the result is long-only. The negated comparisons also reject
  // NaN.
  if (!(h > 0.0) || std::any_of(z->begin(), z->end(), [](double v) { return !(v >= 0.0); }))
    return std::nullopt;
  Vector w(n, 0.0);
  for (std::size_t a = 0; a < s; ++a) w[support[a]] = (*z)[a] / h;
  // Weights outside J are 0, which passes because those lower bounds were required to be 0.
  for (std::size_t i = 0; i < n; ++i) {
    // The lower test keeps a positive lower bound inside the support from being crossed.
    if (!(w[i] <= in.upper[i] + kBoundSlack) || !(w[i] >= in.lower[i] - kBoundSlack)) return std::nullopt;
  }
  return w;
}

// Risk parity's objective ½·yᵀΣy - Σ ln(y_i)·b_i.
double spinu_objective(const Matrix& cov, const Vector& y, const Vector& b) {
  // -0.0 is the exact additive identity. Every y must be positive, or the log is NaN or -inf;
  // risk_parity's step halving keeps it so.
  double log_sum = -0.0;
  for (std::size_t i = 0; i < y.size(); ++i) log_sum += std::log(y[i]) * b[i];
  return 0.5 * quad_form(cov, y) - log_sum;
}

}  // namespace

// Example 2.5e-7: "%.2e" gives "2.50e-07", which splits into "2.50" and "-07". The sign is kept
// and the leading zero stripped, giving "2.50e-7".
std::string residual_text(double residual) {
  if (std::isnan(residual)) return "NaN";
  if (std::isinf(residual)) return residual > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2e", residual);
  std::string s(buf);
  const std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // An exponent of all zeros, as in 1.0's "1.00e+00", becomes "0". Its sign is dropped, giving
  // "1.00e0".
  const std::size_t nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  if (exponent == "0") sign.clear();
  return mantissa + "e" + sign + exponent;
}

bool positive_semidefinite(const Matrix& cov) {
  const std::size_t n = cov.size();
  // Symmetric part, halved term by term so that no sum overflows.
  Matrix s(n, Vector(n));
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      s[i][j] = cov[i][j] * 0.5 + cov[j][i] * 0.5;
      largest = std::max(largest, std::fabs(s[i][j]));
    }
  }
  // An all-zero matrix is semidefinite. Returning here also avoids dividing by a zero largest
  // entry below.
  if (largest == 0.0) return true;
  double frobenius_sq = 0.0;
  for (auto& row : s) {
    for (double& v : row) {
      // Scaling by the largest entry keeps the squares from overflowing, and makes the tolerance
      // relative to the matrix's size.
      v /= largest;
      frobenius_sq += v * v;
    }
  }
  // After scaling, the Frobenius norm lies between 1 and n, so the shift lies between 1e-10 and
  // n·1e-10.
  const double shift = std::sqrt(frobenius_sq) * kSemidefiniteTolerance;
  // LDLᵀ of the shifted matrix: every pivot is positive exactly when no eigenvalue of the
  // symmetric part lies below -shift.
  Matrix l(n, Vector(n, 0.0));
  Vector d(n);
  for (std::size_t j = 0; j < n; ++j) {
    double dj = s[j][j] + shift;
    for (std::size_t k = 0; k < j; ++k) dj -= l[j][k] * l[j][k] * d[k];
    // The negated test also fails on a NaN pivot, for instance from NaN entries.
    if (!(dj > 0.0)) return false;
    d[j] = dj;
    // Column j of L below the diagonal, from the pivot just accepted.
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = s[i][j];
      for (std::size_t k = 0; k < j; ++k) v -= l[i][k] * l[j][k] * d[k];
      l[i][j] = v / dj;
    }
  }
  return true;
}

DavivError not_semidefinite_error() {
  return DavivError::input_data("`cov` phải nửa xác định dương: có tổ hợp tỷ trọng cho phương sai âm");
}

Status check_mean_variance_cov(const Matrix& cov) {
  const std::size_t n = cov.size();
  if (n == 0 || cov[0].size() != n) return DavivError::input_data("`cov` phải là ma trận vuông");
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Example: 0.04 against 0.04 + 1e-13 has a limit of 1.04e-12, so it passes. The +1 keeps
      // entries near zero from needing exact equality.
      if (std::fabs(cov[i][j] - cov[j][i]) > (std::fabs(cov[i][j]) + 1.0) * kSymmetry) {
        return DavivError::input_data("`cov` phải đối xứng");
      }
    }
  }
  if (!positive_semidefinite(cov)) return not_semidefinite_error();
  return ok_status();
}

Status check_mu_length(const Vector& mu, std::size_t n) {
  if (mu.size() != n) return DavivError::input_data("`mu` phải cùng số tài sản với `cov`");
  return ok_status();
}

Status check_weight_bounds(const Vector& lower, const Vector& upper) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] > upper[i]) return DavivError::input_data("`lower` phải ≤ `upper`");
  }
  // Weights summing to 1 exist only if Σlower ≤ 1 ≤ Σupper, up to the 1e-12 slack. For example,
  // upper bounds summing to 0.9 fail.
  if (sum(lower) > kSumAbove || sum(upper) < kSumBelow) {
    return DavivError::input_data("không có tỷ trọng nào tổng bằng 1 trong cận cho trước");
  }
  // Runs after the sum test, so bounds that cannot reach 1 are reported before a negative lower
  // bound is.
  for (double v : lower) {
    if (v < 0.0) {
      return DavivError::invalid_parameter(
          "`lower` âm nghĩa là bán khống, thị trường cổ phiếu Việt Nam không cho phép; đặt lower ≥ 0");
    }
  }
  return ok_status();
}

Vector extreme_return_weights(const Vector& mu, const Vector& lower, const Vector& upper, int sign) {
  const std::size_t n = mu.size();
  Vector x = lower;
  double d = 1.0 - sum(lower);
  const double s = sign;
  std::vector<std::size_t> order(n);
  // Sorting s·mu ascending puts the lowest returns first for sign +1 and the highest first for -1.
  // The stable sort keeps ties in index order.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(s * mu[a]) < total_order_key(s * mu[b]);
  });
  for (std::size_t i : order) {
    const double gap = upper[i] - lower[i];
    // Example, sign -1, lower 0, upper 0.5 each, mu (0.1, 0.2, 0.3): asset 2 takes 0.5, asset 1
    // takes 0.5, and asset 0 takes 0.
    const double e = gap < d ? gap : d;  // d when the gap is NaN
    x[i] = x[i] + e;
    d = d - e;
  }
  return x;
}

Result<QpSolution> min_variance_qp(const ConstructInputs& in) {
  const std::size_t n = in.cov.size();
  const double fixed = sum(in.lower);
  double gap = -0.0;
  for (std::size_t i = 0; i < n; ++i) gap += in.upper[i] - in.lower[i];
  Vector x0 = in.lower;
  // x0 = lower + gap_i·(1 - Σlower)/Σgap sums to 1 and stays within the bounds. Example: lower (0,
  // 0.2), upper (0.5, 0.6) gives (0.444, 0.556). When no gap is positive, the start is just lower.
  if (gap > 0.0) {
    for (std::size_t i = 0; i < n; ++i)
      x0[i] = ((in.upper[i] - in.lower[i]) * (1.0 - fixed)) / gap + in.lower[i];
  }
  return solve_qp(budget_problem(in), x0);
}

Result<QpSolution> target_return_qp(const ConstructInputs& in, double target) {
  const std::size_t n = in.cov.size();
  const Vector& mu = *in.mu;
  const Vector x_lo = extreme_return_weights(mu, in.lower, in.upper, +1);
  const Vector x_hi = extreme_return_weights(mu, in.lower, in.upper, -1);
  const double e = dot(mu, x_lo);
  const double f = dot(mu, x_hi);
  double t = 0.0;
  if (e < f) {
    // t places the target between the lowest return e and the highest return f, clamped to [0, 1].
    // When e ≥ f, t stays 0 and the start is x_lo.
    t = (target - e) / (f - e);
    t = std::max(t, 0.0);
    t = std::min(t, 1.0);
  }
  Vector x0(n);
  for (std::size_t i = 0; i < n; ++i) x0[i] = x_hi[i] * t + x_lo[i] * (1.0 - t);
  // Two equality rows: the weights sum to 1, and mu·x equals the target.
  QpProblem problem{in.cov,   Vector(n, 0.0), Matrix{Vector(n, 1.0), mu}, Vector{1.0, target},
                    in.lower, in.upper};
  return solve_qp(problem, x0);
}

Result<ReturnRange> return_range(const ConstructInputs& in) {
  Result<QpSolution> s = min_variance(in);
  if (!s) return std::move(s).error();
  const Vector& mu = *in.mu;
  const double r_min = dot(mu, s->x);
  // The greedy fill gives the exact highest return within the bounds. The minimum-variance return
  // is the low end of the efficient branch.
  const double hi = dot(mu, extreme_return_weights(mu, in.lower, in.upper, -1));
  return ReturnRange{r_min, hi, std::move(s).value()};
}

Result<FrontierPoint> solve_for_return(const ConstructInputs& in, double target) {
  Result<QpSolution> s = target_return_qp(in, target);
  if (!s) return std::move(s).error();
  if (!s->converged) return not_converged_error(s->kkt_residual);
  const double sigma = volatility_of(in.cov, s->x);
  return FrontierPoint{sigma, std::move(s).value()};
}

Result<QpSolution> min_variance(const ConstructInputs& in) {
  Result<QpSolution> s = min_variance_qp(in);
  if (s && !s->converged) return not_converged_error(s->kkt_residual);
  return s;
}

Result<QpSolution> efficient_return(const ConstructInputs& in, double target_return) {
  const Vector& mu = *in.mu;
  // lo is the lowest attainable return, not the minimum-variance return, so targets below the
  // latter are accepted and solved.
  const double lo = dot(mu, extreme_return_weights(mu, in.lower, in.upper, +1));
  Result<ReturnRange> range = return_range(in);
  if (!range) return std::move(range).error();
  const double hi = range->highest_return;
  if (target_return < lo - kTargetSlack || target_return > hi + kTargetSlack) {
    return DavivError::input_data("lợi suất mục tiêu " + plain_number(target_return) +
                                  " ngoài khoảng đạt được [" + plain_number(lo) + ", " + plain_number(hi) +
                                  "] với cận tỷ trọng đã cho");
  }
  Result<QpSolution> s = target_return_qp(in, target_return);
  if (s && !s->converged) return not_converged_error(s->kkt_residual);
  return s;
}

Result<QpSolution> efficient_risk(const ConstructInputs& in, double target_volatility) {
  Result<ReturnRange> range = return_range(in);
  if (!range) return std::move(range).error();
  QpSolution best = std::move(range->min_variance);
  // No clamp: a negative quadratic form gives NaN, which passes the test below.
  const double sigma_min = std::sqrt(quad_form(in.cov, best.x));
  // sigma_min only bounds from below. Targets up to kTargetSlack below it are still accepted.
  if (sigma_min - kTargetSlack > target_volatility) {
    return DavivError::input_data("biến động mục tiêu " + plain_number(target_volatility) +
                                  " thấp hơn danh mục phương sai nhỏ nhất " + plain_number(sigma_min));
  }
  Result<FrontierPoint> top = solve_for_return(in, range->highest_return);
  if (!top) return std::move(top).error();
  // A target at or above the highest-return portfolio's volatility takes that portfolio without
  // searching.
  if (target_volatility >= top->volatility) return std::move(top->solution);

  // The bisection assumes volatility rises with return between these ends. It keeps the highest
  // return whose volatility fits the target, and best starts at the minimum-variance solution.
  double r_lo = range->min_variance_return;
  double r_hi = range->highest_return;
  for (int step = 0; step < kSearchSteps; ++step) {
    const double mid = (r_hi + r_lo) * 0.5;
    // Stops once the midpoint rounds onto an end, which may come well before 200 steps.
    if (r_lo >= mid || mid >= r_hi) break;  // no representable midpoint is left
    Result<FrontierPoint> p = solve_for_return(in, mid);
    if (!p) return std::move(p).error();
    if (target_volatility >= p->volatility) {
      best = std::move(p->solution);
      r_lo = mid;
    } else {
      r_hi = mid;
    }
  }
  return best;
}

Result<SharpeSolution> max_sharpe(const ConstructInputs& in, double rf) {
  Result<ReturnRange> range = return_range(in);
  if (!range) return std::move(range).error();
  double hi = range->highest_return;
  // When no attainable return exceeds rf, every Sharpe ratio is at most zero and there is nothing
  // to maximise.
  if (hi <= rf) {
    return DavivError::input_data(
        "mọi danh mục đạt được có lợi suất kỳ vọng ≤ rf; Sharpe tối đa không xác định");
  }
  // lo is raised just above rf so that r - rf stays positive. Example: rf 0.05 gives lo ≥ 0.05 +
  // 1.05e-12.
  double lo = std::max(range->min_variance_return, rf + (std::fabs(rf) + 1.0) * kTargetSlack);

  std::optional<DavivError> failure;
  // A failed solve is stored and scores 0. Each caller checks failure right after the call, so a
  // stored error is never overwritten.
  auto sharpe_at = [&](double r) {
    Result<FrontierPoint> p = solve_for_return(in, r);
    if (!p) {
      failure = std::move(p).error();
      return 0.0;
    }
    return (r - rf) / p->volatility;
  };
  // c and d sit at 0.382 and 0.618 of [lo, hi]. Each step keeps one of them, so it needs only one
  // new solve.
  const double z = (hi - lo) * kGolden;
  double c = hi - z;
  double sc = sharpe_at(c);
  if (failure) return std::move(*failure);
  double d = z + lo;
  double sd = sharpe_at(d);
  if (failure) return std::move(*failure);
  for (int step = 0; step < kSearchSteps; ++step) {
    // The bracket shrinks by 0.618 a step, about 1.6e-42 over 200 steps, so the width test
    // normally ends the loop first.
    if ((std::fabs(hi) + 1.0) * kGoldenWidth >= std::fabs(hi - lo)) break;
    // Assumes a unimodal ratio: the side of the worse interior point is dropped.
    if (sd > sc) {
      lo = c;
      c = d;
      sc = sd;
      d = (hi - c) * kGolden + c;
      sd = sharpe_at(d);
    } else {
      hi = d;
      d = c;
      sd = sc;
      c = (d - lo) * (-kGolden) + d;
      sc = sharpe_at(c);
    }
    if (failure) return std::move(*failure);
  }
  // The midpoint of the final bracket is solved again, because neither interior point's solution
  // was kept.
  Result<FrontierPoint> best = solve_for_return(in, (lo + hi) * 0.5);
  if (!best) return std::move(best).error();
  QpSolution s = std::move(best->solution);

  // The closed-form tangency weights on the search result's support replace it when their Sharpe
  // ratio is not lower by more than kBoundSlack.
  if (std::optional<Vector> w = tangency_on_support(in, s.x, rf)) {
    if (sharpe_of(in, *w, rf) >= sharpe_of(in, s.x, rf) - kBoundSlack) s.x = std::move(*w);
  }
  const double sharpe = sharpe_of(in, s.x, rf);
  return SharpeSolution{std::move(s), sharpe};
}

Result<Frontier> frontier(const ConstructInputs& in, std::uint64_t points) {
  Result<ReturnRange> range = return_range(in);
  if (!range) return std::move(range).error();
  const double r_min = range->min_variance_return;
  const double hi = range->highest_return;
  // points ≥ 2, so last is at least 1 and the division below is defined.
  const double last = static_cast<double>(points - 1);
  Frontier out;
  out.expected_return.reserve(points);
  out.volatility.reserve(points);
  out.weights.reserve(points);
  for (std::uint64_t i = 0; i < points; ++i) {
    // r_i = r_min + i·(hi - r_min)/(points - 1). For example, 3 points give r_min, the midpoint
    // and hi (up to rounding).
    const double r = (static_cast<double>(i) * (hi - r_min)) / last + r_min;
    Result<FrontierPoint> p = solve_for_return(in, r);
    if (!p) return std::move(p).error();
    out.expected_return.push_back(r);
    out.volatility.push_back(p->volatility);
    out.weights.push_back(std::move(p->solution.x));
  }
  return out;
}

PortfolioFigures portfolio_figures(const ConstructInputs& in, const Vector& x) {
  PortfolioFigures f{std::nullopt, volatility_of(in.cov, x)};
  // Functions that do not read mu leave expected_return empty.
  if (in.mu) f.expected_return = dot(*in.mu, x);
  return f;
}

Result<RiskParity> risk_parity(const Matrix& cov, const Vector& budget) {
  const std::size_t n = cov.size();
  const Vector& b = budget;
  Vector y(n);
  // Example: a diagonal Σ of (0.04, 0.09) gives y = (5, 3.33), with yᵀΣy = 2. Dividing by √2 sets
  // yᵀΣy to 1.
  for (std::size_t i = 0; i < n; ++i) y[i] = 1.0 / std::sqrt(cov[i][i]);
  const double root = std::sqrt(quad_form(cov, y));
  for (double& v : y) v = v / root;

  std::uint64_t k = 0;
  double gradient_norm = 0.0;
  Matrix h = cov;
  Vector g(n);
  Vector minus_g(n);
  Vector trial(n);
  for (;;) {
    ++k;
    const Vector cy = mat_vec(cov, y);
    gradient_norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Gradient of the objective: Σy - b/y, componentwise. Its largest absolute entry is the
      // stopping measure.
      g[i] = cy[i] - b[i] / y[i];
      if (std::fabs(g[i]) > gradient_norm) gradient_norm = std::fabs(g[i]);
    }
    if (gradient_norm < kGradientStop) break;

    for (std::size_t i = 0; i < n; ++i) {
      // The Hessian is Σ + diag(b/y²). Only the diagonal changes between iterations, so h keeps
      // Σ's off-diagonal entries.
      h[i][i] = b[i] / (y[i] * y[i]) + cov[i][i];
      minus_g[i] = -g[i];
    }
    std::optional<Vector> d = solve_linear(h, minus_g);
    if (!d) return DavivError::input_data("ma trận Hessian suy biến");

    double t = 1.0;
    // Halves t until y + t·d is positive in every component, restarting the scan after each
    // halving, so the logs in the objective stay defined.
    for (std::size_t i = 0; i < n;) {
      if ((*d)[i] * t + y[i] <= 0.0) {
        t = t * 0.5;
        i = 0;
      } else {
        ++i;
      }
    }
    const double f0 = spinu_objective(cov, y, b);
    // slope = gᵀd is the directional derivative used by the sufficient-decrease test.
    const double slope = dot(g, *d);
    for (;;) {
      for (std::size_t i = 0; i < n; ++i) trial[i] = (*d)[i] * t + y[i];
      // Accepts when f(trial) ≤ f0 + 1e-4·t·slope. Once t drops below 1e-12, the step is taken
      // without that test.
      if (t < kSmallestStep || f0 + (t * kArmijo) * slope >= spinu_objective(cov, trial, b)) break;
      t = t * 0.5;
    }
    // After the swap, y holds the accepted point. Trial's old contents are overwritten before
    // their next use.
    std::swap(y, trial);
    // On reaching the limit, y has moved once more than gradient_norm describes.
    if (k == kNewtonLimit) break;
  }

  RiskParity out;
  // At the optimum, y_i·(Σy)_i = b_i. Normalising to sum 1 rescales every contribution alike, so
  // the shares b_i/Σb are unchanged.
  const double total = sum(y);
  out.weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.weights[i] = y[i] / total;
  const Vector cw = mat_vec(cov, out.weights);
  out.variance = dot(out.weights, cw);
  out.risk_share.resize(n);
  // A NaN share (a zero portfolio variance) makes the deviation NaN, so it never reads as met.
  double deviation = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out.risk_share[i] = (out.weights[i] * cw[i]) / out.variance;
    const double dev = std::fabs(out.risk_share[i] - b[i]);
    if (std::isnan(dev) || dev > deviation) deviation = dev;
  }
  out.max_budget_deviation = deviation;
  // Convergence is judged by the shares, not by the gradient, so a run cut off at 200 iterations
  // can still count as converged.
  out.converged = deviation < kBudgetDeviation;
  out.gradient_norm = gradient_norm;
  out.iterations = k;
  return out;
}

ViewProducts view_products(const Matrix& cov, const Matrix& p, double tau) {
  const std::size_t n = cov.size();
  const std::size_t k = p.size();
  ViewProducts v{Matrix(n, Vector(n)), Matrix(k, Vector(n)), Matrix(k, Vector(k))};
  for (std::size_t i = 0; i < n; ++i) {
    // τΣ, stored once because both the posterior mean and covariance use it.
    for (std::size_t j = 0; j < n; ++j) v.tau_cov[i][j] = cov[i][j] * tau;
  }
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t c = 0; c < n; ++c) {
      double s = -0.0;
      // Row i of P times τΣ, giving row i of A.
      for (std::size_t l = 0; l < n; ++l) s += p[i][l] * v.tau_cov[l][c];
      v.pt[i][c] = s;
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    // B_ij = A_i·P_j = (τPΣPᵀ)_ij.
    for (std::size_t j = 0; j < k; ++j) v.ptp[i][j] = dot(v.pt[i], p[j]);
  }
  return v;
}

Matrix omega_from_confidences(const Matrix& ptp, const Vector& confidences) {
  const std::size_t k = ptp.size();
  Matrix omega(k, Vector(k, 0.0));
  for (std::size_t j = 0; j < k; ++j) {
    // Example: c_j = 0.8 gives 0.25·B_jj, and c_j = 1 gives 0, a view held exactly.
    omega[j][j] = ((1.0 - confidences[j]) / confidences[j]) * ptp[j][j];
  }
  return omega;
}

Matrix default_omega(const Matrix& ptp) {
  const std::size_t k = ptp.size();
  Matrix omega(k, Vector(k, 0.0));
  // Equal to the confidence form at c_j = 0.5.
  for (std::size_t j = 0; j < k; ++j) omega[j][j] = ptp[j][j];
  return omega;
}

Result<Posterior> black_litterman_posterior(const Matrix& cov, const Vector& pi, const Matrix& p,
                                            const Vector& q, const ViewProducts& views, const Matrix& omega) {
  const std::size_t n = cov.size();
  const std::size_t k = p.size();
  Matrix m(k, Vector(k));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) m[i][j] = views.ptp[i][j] + omega[i][j];
  }
  // M = τPΣPᵀ + Ω. It can be singular when Ω has zero entries and the views are linearly
  // dependent.
  std::optional<Matrix> m_inv = invert_matrix(m, k);
  if (!m_inv) {
    return DavivError::input_data(
        "PτΣPᵀ + Ω suy biến: các quan điểm phụ thuộc tuyến tính với độ chắc chắn 100%");
  }
  Vector v(k);
  // v = q - Pπ, how far each view departs from the prior returns.
  for (std::size_t i = 0; i < k; ++i) v[i] = q[i] - dot(p[i], pi);
  const Vector u = mat_vec(*m_inv, v);

  const Matrix& a = views.pt;
  Posterior post{Vector(n), Matrix(n, Vector(n))};
  for (std::size_t i = 0; i < n; ++i) {
    double s = -0.0;
    for (std::size_t l = 0; l < k; ++l) s += a[l][i] * u[l];
    // The posterior mean is π + Aᵀ·M⁻¹·v, where A = PτΣ.
    post.returns[i] = pi[i] + s;
  }
  // Σ + [(τΣ)⁻¹ + PᵀΩ⁻¹P]⁻¹ = Σ + τΣ - AᵀM⁻¹A, written without inverting τΣ.
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t c = 0; c < n; ++c) {
      double outer = -0.0;
      for (std::size_t l = 0; l < k; ++l) {
        double inner = -0.0;
        for (std::size_t mm = 0; mm < k; ++mm) inner += ((*m_inv)[l][mm] * a[l][j]) * a[mm][c];
        outer += inner;
      }
      // Both products read only k x k and k x n arrays, so τΣ is never inverted.
      post.cov[j][c] = (cov[j][c] + views.tau_cov[j][c]) - outer;
    }
  }
  return post;
}

Result<Vector> unconstrained_weights(const Posterior& post, double delta) {
  // Solving with Σpost avoids forming its inverse. There is no budget or bound, so the weights
  // need not sum to 1.
  std::optional<Vector> z = solve_linear(post.cov, post.returns);
  if (!z) return DavivError::input_data("Σ hậu nghiệm suy biến");
  // Dividing by the risk aversion δ scales every weight alike; for example, δ = 2 halves them.
  for (double& v : *z) v = v / delta;
  return std::move(*z);
}

}  // namespace kd::portfolio
