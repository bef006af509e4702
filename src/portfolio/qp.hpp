// Dense linear algebra and the active-set quadratic programming solver behind portfolio
// construction.
//
// The arithmetic is part of the results (weights, iteration counts and KKT residuals are written
// into the functions' results), so every sum runs over ascending indices with one accumulator and
// every product is rounded on its own before it is added. All functions are pure over their
// arguments; several threads may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "portfolio/numeric.hpp"

namespace kd::portfolio {

// Key of x in the IEEE-754 total order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int64_t total_order_key(double x) noexcept;

// Σ a_i·b_i over the shorter length, ascending, starting from the first term (-0.0 when empty).
double dot(std::span<const double> a, std::span<const double> b) noexcept;

// y_i = Σ_j M_ij·x_j for every row i, over j below the shorter of row i and x.
Vector mat_vec(const Matrix& m, std::span<const double> x);

// xᵀ(M·x), the quadratic form as the portfolio functions compute it.
double quad_form(const Matrix& m, std::span<const double> x);

// Solves the square system made of the first length(rhs) rows by Gauss–Jordan elimination with
// partial pivoting (a later row wins a tie; a NaN pivot counts as the largest candidate). Nothing
// when a pivot is not above 1e-13 times the largest entry. Rows shorter than rhs count as padded
// with zeros, missing rows as zero rows.
std::optional<Vector> solve_linear(const Matrix& rows, std::span<const double> rhs);

// The n x n inverse, one fresh solve per unit vector; nothing when M is singular.
std::optional<Matrix> invert_matrix(const Matrix& m, std::size_t n);

// minimise ½·xᵀQx + cᵀx  subject to  A·x = b,  lower ≤ x ≤ upper.
// Q (n x n), every row of A and c, lower, upper all have n entries; lower_i ≤ upper_i.
struct QpProblem {
  const Matrix& q;
  Vector c;
  Matrix a;
  Vector b;
  Vector lower;
  Vector upper;
};

// Working-set state of one weight.
enum WorkingState : std::uint8_t { kFree = 0, kAtLower = 1, kAtUpper = 2 };
using WorkingSet = std::vector<std::uint8_t>;

struct QpSolution {
  Vector x;
  std::uint64_t iterations = 0;  // passes of the main loop
  double kkt_residual = 0.0;
  bool converged = false;
};

struct EqualityStep {
  Vector p;       // step over all n weights (0 for the held ones)
  Vector lambda;  // multipliers of the equality rows
};

// g = Q·x + c over the shorter of Q's rows and c.
Vector qp_gradient(const QpProblem& problem, std::span<const double> x);

// The step to the minimum of the problem restricted to the free weights with the equality rows
// enforced; nothing when its KKT system is singular. Optimality reads g_F + A_Fᵀλ = 0.
std::optional<EqualityStep> solve_equality_qp(const QpProblem& problem, std::span<const double> x,
                                              const WorkingSet& working);

struct KktCheck {
  Vector mu;  // bound multipliers; ≥ 0 for the held weights at a solution
  double residual = 0.0;
};

// Bound multipliers and the scaled KKT residual (stationarity, equality rows, bounds).
KktCheck kkt_multipliers(const QpProblem& problem, std::span<const double> x, const WorkingSet& working,
                         std::span<const double> lambda);

// Primal active-set method from a feasible start x0. Fails only when the step system stays
// singular with no held weight left to release; reaching the pass cap (50·n + 100) is a solution
// with converged = false.
Result<QpSolution> solve_qp(const QpProblem& problem, std::span<const double> x0);

}  // namespace kd::portfolio
