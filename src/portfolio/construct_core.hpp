// The numeric cores of the construction functions, over arguments that have already been read:
// the mean-variance inputs, problem builders and optimisers, risk parity and the Black–Litterman
// posterior. construct.cpp reads the JSON arguments, calls these and writes the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "portfolio/qp.hpp"

namespace kd::portfolio {

// The KKT residual as messages write it: two decimals in exponent form, "2.50e-7", "1.00e0".
std::string residual_text(double residual);

// Whether the symmetric part of `cov` has no eigenvalue below -1e-10 times its largest entry.
// Asymmetric matrices are judged by ½(cov + covᵀ), the matrix every quadratic form sees.
bool positive_semidefinite(const Matrix& cov);

// The refusal of a covariance that is not positive semidefinite.
DavivError not_semidefinite_error();

// ---- Mean-variance inputs ----------------------------------------------------------------------

struct ConstructInputs {
  Matrix cov;                // n x n, n ≥ 1, symmetric within tolerance, positive semidefinite
  Vector lower;              // n bounds
  Vector upper;              // n bounds
  std::optional<Vector> mu;  // n expected returns, when the function reads them
};

// `cov` square, symmetric within (|cov_ij| + 1)·1e-12 and positive semidefinite.
Status check_mean_variance_cov(const Matrix& cov);
// `mu` as long as `cov` is wide.
Status check_mu_length(const Vector& mu, std::size_t n);
// lower ≤ upper, a sum of 1 reachable, no negative lower bound; in that order.
Status check_weight_bounds(const Vector& lower, const Vector& upper);

// Fills the assets with the lowest (sign +1) or highest (sign -1) expected returns first, each
// up to its upper bound, from the lower bounds until the weights sum to 1.
Vector extreme_return_weights(const Vector& mu, const Vector& lower, const Vector& upper, int sign);

// The global minimum-variance problem from the start point that spreads 1 - Σ lower over the
// bound gaps.
Result<QpSolution> min_variance_qp(const ConstructInputs& in);
// Minimum variance at expected return `target`, from a mix of the two extreme portfolios.
Result<QpSolution> target_return_qp(const ConstructInputs& in, double target);

struct ReturnRange {
  double min_variance_return;
  double highest_return;
  QpSolution min_variance;
};
// The minimum-variance portfolio (which must converge) and the highest attainable return.
Result<ReturnRange> return_range(const ConstructInputs& in);

struct FrontierPoint {
  double volatility;  // √max(xᵀΣx, 0)
  QpSolution solution;
};
// A converged solve at a target return, with its volatility.
Result<FrontierPoint> solve_for_return(const ConstructInputs& in, double target);

// The five mean-variance optimisers. Every solution they return has converged.
Result<QpSolution> min_variance(const ConstructInputs& in);
Result<QpSolution> efficient_return(const ConstructInputs& in, double target_return);
Result<QpSolution> efficient_risk(const ConstructInputs& in, double target_volatility);

struct SharpeSolution {
  QpSolution solution;
  double sharpe;  // (mu·x - rf) / √(xᵀΣx) of the final weights
};
Result<SharpeSolution> max_sharpe(const ConstructInputs& in, double rf);

struct Frontier {
  Vector expected_return;
  Vector volatility;
  Matrix weights;
};
// `points` in [2, 500] (the caller checks).
Result<Frontier> frontier(const ConstructInputs& in, std::uint64_t points);

// The figures of a mean-variance result: mu·x (when mu was read) and √max(xᵀΣx, 0).
struct PortfolioFigures {
  std::optional<double> expected_return;
  double volatility;
};
PortfolioFigures portfolio_figures(const ConstructInputs& in, const Vector& x);

// ---- Risk parity ---------------------------------------------------------------------------------

struct RiskParity {
  Vector weights;
  Vector risk_share;
  double variance;  // wᵀΣw; the volatility is its root when it is not negative
  bool converged;   // max_budget_deviation < 1e-10
  double max_budget_deviation;
  double gradient_norm;
  std::uint64_t iterations;
};

// Newton's method on ½·yᵀΣy - Σ b_i ln y_i. `cov` is square with a positive diagonal; `budget`
// is positive and sums to 1. Fails only when a Newton system is singular.
Result<RiskParity> risk_parity(const Matrix& cov, const Vector& budget);

// ---- Black–Litterman ----------------------------------------------------------------------------

// τΣ and the view products of the posterior.
struct ViewProducts {
  Matrix tau_cov;  // T = τΣ, n x n
  Matrix pt;       // A = P·T, k x n
  Matrix ptp;      // B = A·Pᵀ = τPΣPᵀ, k x k
};
ViewProducts view_products(const Matrix& cov, const Matrix& p, double tau);

// Ω from Idzorek confidences c_j in (0, 1]: diag(((1 - c_j) / c_j)·B_jj).
Matrix omega_from_confidences(const Matrix& ptp, const Vector& confidences);
// The default Ω: diag(B).
Matrix default_omega(const Matrix& ptp);

struct Posterior {
  Vector returns;
  Matrix cov;
};
// Posterior returns and covariance of He & Litterman; fails when PτΣPᵀ + Ω is singular.
Result<Posterior> black_litterman_posterior(const Matrix& cov, const Vector& pi, const Matrix& p,
                                            const Vector& q, const ViewProducts& views, const Matrix& omega);

// Σpost⁻¹·μ / δ; fails when the posterior covariance is singular.
Result<Vector> unconstrained_weights(const Posterior& post, double delta);

}  // namespace kd::portfolio
