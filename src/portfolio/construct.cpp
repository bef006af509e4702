// Portfolio construction: the mean-variance optimisers, risk parity, Black-Litterman and the capital
// allocation line. Each handler reads its arguments, runs its numeric core (construct_core.hpp) and
// writes its result.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/numtext.hpp"
#include "portfolio/construct_core.hpp"
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {
namespace {

// The frontier sizes accepted.
constexpr std::uint64_t kMinPoints = 2;
// frontier compares count_from(points) against these two bounds, and its error text spells out
// "[2, 500]", so that text must change along with them.
constexpr std::uint64_t kMaxPoints = 500;

// A bound given as one number for every asset, or as an array of n numbers; the row's default
// number for every asset when absent.
Result<std::vector<double>> read_bound_vector(const Json& args, const FunctionSpec& row,
                                              std::string_view name, std::size_t n) {
  // The row supplies the default, used when the bound is absent or null.
  const double fallback = default_number(row, name);
  const Json* value = arg_value(args, name);
  if (value == nullptr) return std::vector<double>(n, fallback);
  // A single finite number is broadcast, so lower = 0 with n = 3 gives {0, 0, 0}. Any other value
  // goes to arg_numbers_of_len, which requires exactly n finite numbers.
  if (value->is_number()) {
    Result<double> v = arg_number(args, name);
    if (!v) return std::move(v).error();
    return std::vector<double>(n, *v);
  }
  return arg_numbers_of_len(args, name, n, fallback);
}

// cov, then mu (when asked for), then the weight bounds, each checked as it is read.
Result<ConstructInputs> read_construct_inputs(const Json& args, const FunctionSpec& row, bool with_mu) {
  // cov is read first because its row count n sets the lengths that mu and both bounds are checked
  // against.
  Result<Matrix> cov = arg_matrix(args, "cov");
  if (!cov) return std::move(cov).error();
  if (Status s = check_mean_variance_cov(*cov); !s) return std::move(s).error();
  const std::size_t n = cov->size();
  ConstructInputs in;
  in.cov = std::move(cov).value();
  // When mu is not requested, in.mu is left as ConstructInputs initialises it.
  if (with_mu) {
    Result<std::vector<double>> mu = arg_numbers(args, "mu");
    if (!mu) return std::move(mu).error();
    if (Status s = check_mu_length(*mu, n); !s) return std::move(s).error();
    in.mu = std::move(mu).value();
  }
  Result<std::vector<double>> lower = read_bound_vector(args, row, "lower", n);
  if (!lower) return std::move(lower).error();
  Result<std::vector<double>> upper = read_bound_vector(args, row, "upper", n);
  if (!upper) return std::move(upper).error();
  // The bounds are checked as a pair only after both have been read, so a malformed upper is
  // reported before any conflict between lower and upper.
  if (Status s = check_weight_bounds(*lower, *upper); !s) return std::move(s).error();
  in.lower = std::move(lower).value();
  in.upper = std::move(upper).value();
  return in;
}

Json write_qp_result(const ConstructInputs& in, const QpSolution& s) {
  const PortfolioFigures figures = portfolio_figures(in, s.x);
  Json out = Json::object();
  out["weights"] = json_numbers(s.x);
  // The expected return is null when portfolio_figures gives none or when it is not finite.
  out["expected_return"] = json_number_or(figures.expected_return, Json(nullptr));
  out["volatility"] = json_number(figures.volatility);
  // A non-converged solution is still returned with its residual and iteration count rather than
  // as an error.
  out["status"] = s.converged ? "optimal" : "not_converged";
  out["kkt_residual"] = json_number(s.kkt_residual);
  out["iterations"] = s.iterations;
  return out;
}

// The shared inputs with mu, then one required scalar, then the optimiser.
template <class Solve>
Result<Json> optimise_at(const Json& args, const FunctionSpec& row, std::string_view scalar, Solve solve) {
  // The inputs are read before the target, so a bad cov is reported ahead of a missing target.
  Result<ConstructInputs> in = read_construct_inputs(args, row, true);
  if (!in) return std::move(in).error();
  Result<double> target = arg_number(args, scalar);
  if (!target) return std::move(target).error();
  Result<QpSolution> s = solve(*in, *target);
  if (!s) return std::move(s).error();
  return write_qp_result(*in, *s);
}

// A count given as a JSON number: truncated toward zero, negative values as 0, saturated.
std::uint64_t count_from(double v) noexcept {
  constexpr double kTwo64 = 18446744073709551616.0;
  // !(v > 0.0) sends NaN, zero and negatives to 0. Values are truncated, so 2.9 gives 2.
  if (!(v > 0.0)) return 0;
  if (v >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Result<Json> min_variance(const Json& args, const FunctionSpec& row) {
  // mu is read only when present and non-null, so min_variance runs on cov and bounds alone.
  Result<ConstructInputs> in = read_construct_inputs(args, row, arg_value(args, "mu") != nullptr);
  if (!in) return std::move(in).error();
  Result<QpSolution> s = portfolio::min_variance(*in);
  if (!s) return std::move(s).error();
  return write_qp_result(*in, *s);
}

Result<Json> efficient_return(const Json& args, const FunctionSpec& row) {
  return optimise_at(args, row, "target_return", [](const ConstructInputs& in, double target) {
    return portfolio::efficient_return(in, target);
  });
}

Result<Json> efficient_risk(const Json& args, const FunctionSpec& row) {
  return optimise_at(args, row, "target_volatility", [](const ConstructInputs& in, double target) {
    return portfolio::efficient_risk(in, target);
  });
}

Result<Json> max_sharpe(const Json& args, const FunctionSpec& row) {
  Result<ConstructInputs> in = read_construct_inputs(args, row, true);
  if (!in) return std::move(in).error();
  // When rf is absent, it takes the row's default.
  Result<double> rf = arg_number_or_default(args, row, "rf");
  if (!rf) return std::move(rf).error();
  Result<SharpeSolution> s = portfolio::max_sharpe(*in, *rf);
  if (!s) return std::move(s).error();
  Json out = write_qp_result(*in, s->solution);
  out["sharpe"] = json_number(s->sharpe);
  return out;
}

Result<Json> frontier(const Json& args, const FunctionSpec& row) {
  Result<ConstructInputs> in = read_construct_inputs(args, row, true);
  if (!in) return std::move(in).error();
  Result<double> points = arg_number_or_default(args, row, "points");
  if (!points) return std::move(points).error();
  const std::uint64_t count = count_from(*points);
  // For example, points 1.5 truncates to 1 and is rejected, while 500.7 truncates to 500 and is
  // accepted.
  if (count < kMinPoints || count > kMaxPoints) return invalid_parameter_error("`points` trong [2, 500]");
  Result<Frontier> f = portfolio::frontier(*in, count);
  if (!f) return std::move(f).error();
  Json out = Json::object();
  out["expected_return"] = json_numbers(f->expected_return);
  out["volatility"] = json_numbers(f->volatility);
  out["weights"] = json_rows(f->weights);
  return out;
}

Result<Json> risk_parity(const Json& args, const FunctionSpec& /*row*/) {
  Result<Matrix> cov = arg_matrix(args, "cov");
  if (!cov) return std::move(cov).error();
  const std::size_t n = cov->size();
  // arg_matrix has already made every row as wide as the first, so checking row 0's width against
  // n proves the matrix is square.
  bool usable = n != 0 && (*cov)[0].size() == n;
  for (std::size_t i = 0; usable && i < n; ++i) usable = (*cov)[i][i] > 0.0;
  if (!usable) return input_data_error("`cov` phải vuông, phương sai dương");
  if (!positive_semidefinite(*cov)) return not_semidefinite_error();

  // When budget is absent, each asset gets 1/n.
  Result<std::vector<double>> budget = arg_numbers_of_len(args, "budget", n, 1.0 / static_cast<double>(n));
  if (!budget) return std::move(budget).error();
  double total = -0.0;
  for (double b : *budget) {
    // Zero and negative budgets fail, and read_numbers has already excluded NaN, so total ends up
    // positive.
    if (!(b > 0.0)) return invalid_parameter_error("`budget` phải dương");
    total += b;
  }
  // The budgets are normalised to sum to 1. For example, {1, 3} becomes {0.25, 0.75}.
  for (double& b : *budget) b = b / total;

  Result<RiskParity> rp = portfolio::risk_parity(*cov, *budget);
  if (!rp) return std::move(rp).error();
  Json out = Json::object();
  out["weights"] = json_numbers(rp->weights);
  out["risk_share"] = json_numbers(rp->risk_share);
  // A negative variance is written as null volatility instead of being passed to sqrt.
  out["volatility"] = rp->variance < 0.0 ? Json(nullptr) : json_number(std::sqrt(rp->variance));
  out["status"] = rp->converged ? "optimal" : "not_converged";
  out["max_budget_deviation"] = json_number(rp->max_budget_deviation);
  out["gradient_norm"] = json_number(rp->gradient_norm);
  out["iterations"] = rp->iterations;
  return out;
}

Result<Json> black_litterman(const Json& args, const FunctionSpec& row) {
  Result<Matrix> cov = arg_matrix(args, "cov");
  if (!cov) return std::move(cov).error();
  const std::size_t n = cov->size();
  // As in risk_parity, the first row's width is enough to prove the matrix square. Positive
  // semidefiniteness is checked only where weights are computed.
  if (n == 0 || (*cov)[0].size() != n) return input_data_error("`cov` phải vuông");

  Result<double> tau = arg_number_or_default(args, row, "tau");
  if (!tau) return std::move(tau).error();
  // Zero, negative and NaN values of tau are all rejected by this comparison.
  if (!(*tau > 0.0)) return invalid_parameter_error("`tau` phải dương");
  // delta is optional. It is required for the market-weights prior and decides whether
  // unconstrained weights are written.
  Result<std::optional<double>> delta = arg_optional_number(args, "delta");
  if (!delta) return std::move(delta).error();

  const bool has_pi = arg_value(args, "pi") != nullptr;
  const bool has_market = arg_value(args, "market_weights") != nullptr;
  // Passing both pi and market_weights fails, and so does passing neither.
  if (has_pi == has_market) {
    return invalid_parameter_error(
        "truyền đúng một trong `pi` (lợi suất vượt tiên nghiệm) hoặc `market_weights` + `delta`");
  }
  std::vector<double> pi;
  if (has_pi) {
    Result<std::vector<double>> given = arg_numbers(args, "pi");
    if (!given) return std::move(given).error();
    pi = std::move(given).value();
  } else {
    if (!*delta) {
      return invalid_parameter_error(
          "cần `delta` (hệ số ngại rủi ro) khi suy lợi suất cân bằng từ `market_weights`");
    }
    Result<std::vector<double>> market = arg_numbers(args, "market_weights");
    if (!market) return std::move(market).error();
    if (market->size() != n) return input_data_error("`market_weights` phải cùng số tài sản với `cov`");
    // With no pi given, the prior is delta times mat_vec(cov, market).
    pi = mat_vec(*cov, *market);
    for (double& v : pi) v = v * **delta;
  }
  // pi's length is checked here for both branches.
  if (pi.size() != n) return input_data_error("`pi` phải cùng số tài sản với `cov`");

  Result<Matrix> p = arg_matrix(args, "P");
  if (!p) return std::move(p).error();
  Result<std::vector<double>> q = arg_numbers(args, "Q");
  if (!q) return std::move(q).error();
  const std::size_t k = p->size();
  // There must be at least one view. arg_matrix has equalised P's row widths, so only the first is
  // checked: 2 views over 3 assets need P to be 2 × 3 and Q to have 2 elements.
  if (k == 0 || k != q->size() || (*p)[0].size() != n) {
    return input_data_error("`P` là ma trận k × n, `Q` có k phần tử");
  }
  // The view products are formed before omega because both the confidence-based and the default
  // omega are built from views.ptp.
  const ViewProducts views = view_products(*cov, *p, *tau);

  const bool has_omega = arg_value(args, "omega") != nullptr;
  const bool has_confidences = arg_value(args, "confidences") != nullptr;
  if (has_omega && has_confidences)
    return invalid_parameter_error("truyền `omega` hoặc `confidences`, không cả hai");
  Matrix omega;
  if (has_omega) {
    Result<Matrix> given = arg_matrix(args, "omega");
    if (!given) return std::move(given).error();
    // arg_matrix has equalised the row widths, so the first row proves omega is k × k.
    if (given->size() != k || (*given)[0].size() != k)
      return input_data_error("`omega` phải là ma trận k × k");
    omega = std::move(given).value();
  } else if (has_confidences) {
    Result<std::vector<double>> c = arg_numbers(args, "confidences");
    if (!c) return std::move(c).error();
    bool valid = c->size() == k;
    // Each confidence must lie in (0, 1]: 0 is rejected and 1 is accepted.
    for (std::size_t j = 0; valid && j < k; ++j) valid = (*c)[j] > 0.0 && (*c)[j] <= 1.0;
    if (!valid) return invalid_parameter_error("`confidences` có k phần tử trong (0, 1]");
    omega = omega_from_confidences(views.ptp, *c);
  } else {
    omega = default_omega(views.ptp);
  }

  Result<Posterior> post = black_litterman_posterior(*cov, pi, *p, *q, views, omega);
  if (!post) return std::move(post).error();
  Json out = Json::object();
  out["prior"] = json_numbers(pi);
  out["posterior"] = json_numbers(post->returns);
  out["posterior_cov"] = json_rows(post->cov);
  out["omega"] = json_rows(omega);
  // Weights are written only when delta is given. An error here discards the posterior already
  // placed in out.
  if (*delta) {
    if (!(**delta > 0.0)) return invalid_parameter_error("`delta` phải dương");
    // The weights solve with the posterior covariance, which an indefinite Σ makes meaningless.
    if (!positive_semidefinite(*cov)) return not_semidefinite_error();
    Result<std::vector<double>> w = unconstrained_weights(*post, **delta);
    if (!w) return std::move(w).error();
    out["unconstrained_weights"] = json_numbers(*w);
  }
  return out;
}

Result<Json> capital_allocation(const Json& args, const FunctionSpec& /*row*/) {
  Result<double> rf = arg_number(args, "rf");
  if (!rf) return std::move(rf).error();
  Result<double> mu = arg_number(args, "mu");
  if (!mu) return std::move(mu).error();
  Result<double> sigma = arg_number(args, "sigma");
  if (!sigma) return std::move(sigma).error();
  Result<std::vector<double>> weights = arg_numbers(args, "risky_weight");
  if (!weights) return std::move(weights).error();
  // borrow_rate defaults to rf, in which case both slopes are equal.
  Result<double> borrow = arg_number_or(args, "borrow_rate", *rf);
  if (!borrow) return std::move(borrow).error();
  if (!(*sigma > 0.0) || *borrow < *rf) {
    return invalid_parameter_error("`sigma` phải dương; lãi vay không thấp hơn lãi cho vay");
  }
  std::vector<double> expected;
  std::vector<double> volatility;
  expected.reserve(weights->size());
  volatility.reserve(weights->size());
  for (double w : *weights) {
    // A weight above 1 means borrowing, which is priced at the borrow rate. For example, with rf
    // 0.02, borrow 0.05 and mu 0.1, w = 1.5 gives 1.5 × 0.05 + 0.05 = 0.125, and w = 0.5 gives 0.5
    // × 0.08 + 0.02 = 0.06.
    const double a = w > 1.0 ? *borrow : *rf;
    expected.push_back(w * (*mu - a) + a);
    // The absolute value gives a negative (short) risky weight a positive volatility.
    volatility.push_back(std::fabs(w) * *sigma);
  }
  Json out = Json::object();
  out["expected_return"] = json_numbers(expected);
  out["volatility"] = json_numbers(volatility);
  // Both slopes are computed from sigma, which has already been checked to be positive.
  out["slope_lending"] = json_number((*mu - *rf) / *sigma);
  out["slope_borrowing"] = json_number((*mu - *borrow) / *sigma);
  return out;
}

}  // namespace kd::portfolio::handlers
