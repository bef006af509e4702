#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "portfolio/construct_core.hpp"
#include "portfolio/qp.hpp"

namespace {

using kd::portfolio::ConstructInputs;
using kd::portfolio::invert_matrix;
using kd::portfolio::Matrix;
using kd::portfolio::QpProblem;
using kd::portfolio::QpSolution;
using kd::portfolio::solve_linear;
using kd::portfolio::solve_qp;
using kd::portfolio::Vector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kDegenerate = "bài toán suy biến: không còn biến tự do thoả ràng buộc đẳng thức";

QpProblem budget_problem(const Matrix& q, Vector lower, Vector upper) {
  const std::size_t n = q.size();
  return QpProblem{q,           Vector(n, 0.0),   Matrix{Vector(n, 1.0)},
                   Vector{1.0}, std::move(lower), std::move(upper)};
}

TEST(SolveLinear, PivotsAndSingularSystems) {
  // A zero leading entry is pivoted away by a row exchange.
  EXPECT_EQ(solve_linear({{0, 1}, {1, 0}}, Vector{2, 3}), (Vector{3, 2}));
  EXPECT_FALSE(solve_linear({{1, 2}, {1, 2}}, Vector{1, 1}));
  // The singular test is relative to the largest entry: a uniformly tiny system is fine, a
  // pivot at 1e-14 of the largest entry is not, one at 2e-13 is.
  EXPECT_EQ(solve_linear({{1e-20, 0}, {0, 1e-20}}, Vector{1e-20, 2e-20}), (Vector{1, 2}));
  EXPECT_FALSE(solve_linear({{1, 0}, {0, 1e-14}}, Vector{1, 1}));
  EXPECT_TRUE(solve_linear({{1, 0}, {0, 2e-13}}, Vector{1, 1}));
  EXPECT_FALSE(solve_linear({{0, 0}, {0, 0}}, Vector{0, 0}));
  // Fewer rows than unknowns: the missing row makes the system singular.
  EXPECT_FALSE(solve_linear({{1, 0}}, Vector{1, 1}));
  EXPECT_EQ(solve_linear({}, Vector{}), Vector{});
}

TEST(SolveLinear, LaterRowWinsAPivotTie) {
  // |0.3| ties in column 0. Pivoting on the second row gives these bits; pivoting on the first
  // would give 0.25641025641025644 for the first unknown.
  const auto x = solve_linear({{0.3, 0.2}, {-0.3, 1.1}}, Vector{0.2, 0.6});
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)[0], 0.2564102564102566);
  EXPECT_EQ((*x)[1], 0.6153846153846154);
}

TEST(SolveLinear, NanPivotIsTakenNotReportedSingular) {
  const auto x = solve_linear({{1, 1}, {kNaN, 1}}, Vector{1, 2});
  ASSERT_TRUE(x);
  EXPECT_TRUE(std::isnan((*x)[0]));
  EXPECT_TRUE(std::isnan((*x)[1]));
}

TEST(InvertMatrix, DiagonalAndSingular) {
  EXPECT_EQ(invert_matrix({{2, 0}, {0, 4}}, 2), (Matrix{{0.5, 0}, {0, 0.25}}));
  EXPECT_FALSE(invert_matrix({{1, 2}, {2, 4}}, 2));
  const auto inv = invert_matrix({{4, 1}, {2, 3}}, 2);
  ASSERT_TRUE(inv);
  EXPECT_DOUBLE_EQ((*inv)[0][0], 0.3);
  EXPECT_DOUBLE_EQ((*inv)[0][1], -0.1);
  EXPECT_DOUBLE_EQ((*inv)[1][0], -0.2);
  EXPECT_DOUBLE_EQ((*inv)[1][1], 0.4);
}

TEST(MatVec, ShorterLengthAndEmptyProduct) {
  const Vector y = kd::portfolio::mat_vec({{1, 2, 3}, {4}, {}}, Vector{1, 1});
  EXPECT_EQ(y[0], 3.0);
  EXPECT_EQ(y[1], 4.0);
  EXPECT_EQ(y[2], 0.0);
  EXPECT_TRUE(std::signbit(y[2]));
}

TEST(SolveQp, FullStepThenZeroStep) {
  const Matrix q{{1, 0}, {0, 4}};
  const auto s = solve_qp(budget_problem(q, {0, 0}, {1, 1}), Vector{0.5, 0.5});
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->x[0], 0.8, 1e-15);
  EXPECT_NEAR(s->x[1], 0.2, 1e-15);
  EXPECT_EQ(s->iterations, 2u);
  EXPECT_TRUE(s->converged);
  EXPECT_LT(s->kkt_residual, 1e-15);
}

TEST(SolveQp, BlockedByAnUpperBound) {
  const Matrix q{{1, 0}, {0, 1}};
  const QpProblem problem = budget_problem(q, {0, 0}, {0.3, 1});
  const Vector x0{0.3 / 1.3, 1 / 1.3};
  // The first step runs into weight 0's upper bound after α = (0.3 - x0_0) / p_0 ≈ 0.2571.
  const auto step = kd::portfolio::solve_equality_qp(problem, x0, {0, 0});
  ASSERT_TRUE(step);
  EXPECT_NEAR((0.3 - x0[0]) / step->p[0], 0.2571, 1e-4);

  const auto s = solve_qp(problem, x0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x[0], 0.3);  // set to the bound exactly
  EXPECT_NEAR(s->x[1], 0.7, 1e-15);
  EXPECT_EQ(s->iterations, 2u);
  EXPECT_TRUE(s->converged);
  // Weight 0 is held at its upper bound with multiplier 0.4.
  const auto kkt = kd::portfolio::kkt_multipliers(problem, s->x, {kd::portfolio::kAtUpper, 0}, Vector{-0.7});
  EXPECT_NEAR(kkt.mu[0], 0.4, 1e-15);
  EXPECT_EQ(kkt.mu[1], 0.0);
  EXPECT_LT(kkt.residual, 1e-15);
}

TEST(SolveQp, OptimalStartReturnsAfterOnePass) {
  const Matrix q{{1, 0}, {0, 4}};
  const auto s = solve_qp(budget_problem(q, {0, 0}, {1, 1}), Vector{0.8, 0.2});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iterations, 1u);
  EXPECT_TRUE(s->converged);
  EXPECT_EQ(s->x, (Vector{0.8, 0.2}));
}

TEST(SolveQp, SingularStepReleasesTheSmallestGradient) {
  // Both weights start held (0 at its upper, 1 at its lower bound): the step system [[0]] is
  // singular, so weight 1 (gradient 0 < 1) is released first; its zero step then shows weight
  // 0's multiplier negative, weight 0 is released, and a full step reaches the optimum.
  const Matrix q{{1, 0}, {0, 4}};
  const auto s = solve_qp(budget_problem(q, {0, 0}, {1, 1}), Vector{1, 0});
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->x[0], 0.8, 1e-15);
  EXPECT_NEAR(s->x[1], 0.2, 1e-15);
  EXPECT_EQ(s->iterations, 4u);
  EXPECT_TRUE(s->converged);
}

TEST(SolveQp, DegenerateProblems) {
  const Matrix q{{1, 0}, {0, 1}};
  // Every weight fixed by equal bounds: nothing can be released, even though 0.5 + 0.5 = 1.
  const auto fixed = solve_qp(budget_problem(q, {0.5, 0.5}, {0.5, 0.5}), Vector{0.5, 0.5});
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().code, "DAVIV_INPUT_DATA");
  EXPECT_EQ(fixed.error().message, kDegenerate);
  // A singular covariance from an interior start: the first step system is already singular.
  const Matrix ones{{1, 1}, {1, 1}};
  const auto singular = solve_qp(budget_problem(ones, {0, 0}, {1, 1}), Vector{0.5, 0.5});
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message, kDegenerate);
}

TEST(SolveQp, NoWeights) {
  const Matrix q;
  const QpProblem problem{q, {}, {}, {}, {}, {}};
  const auto s = solve_qp(problem, Vector{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iterations, 1u);
  EXPECT_TRUE(s->converged);
}

TEST(SolveQp, FixedWeightMayPushAgainstEitherBound) {
  // Weight 0 is fixed at 0.1 and would rather be larger (its multiplier r_0 = 0.1 - 0.45 < 0):
  // with both of its bounds active that is optimal, not a KKT violation.
  const Matrix q{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const auto s = solve_qp(budget_problem(q, {0.1, 0, 0}, {0.1, 1, 1}), Vector{0.1, 0.45, 0.45});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->converged);
  EXPECT_LT(s->kkt_residual, 1e-15);
  EXPECT_EQ(s->x, (Vector{0.1, 0.45, 0.45}));
  // The same sign at a weight that could move down is a violation: 0.35 / (1 + 0.45).
  const QpProblem movable = budget_problem(q, {0.1, 0, 0}, {1, 1, 1});
  const auto kkt = kd::portfolio::kkt_multipliers(movable, Vector{0.1, 0.45, 0.45}, {1, 0, 0}, Vector{-0.45});
  EXPECT_DOUBLE_EQ(kkt.mu[0], -0.35);
  EXPECT_DOUBLE_EQ(kkt.residual, 0.35 / 1.45);
}

TEST(KktMultipliers, ResidualOfAWrongPoint) {
  const Matrix q{{1, 0}, {0, 4}};
  const QpProblem problem = budget_problem(q, {0, 0}, {1, 1});
  // At (0.5, 0.5) with both weights free, g = (0.5, 2): no λ makes both zero. With λ = -0.5
  // the worst violation is |2 - 0.5| = 1.5, scaled by 1 + max |g| = 3.
  const auto kkt = kd::portfolio::kkt_multipliers(problem, Vector{0.5, 0.5}, {0, 0}, Vector{-0.5});
  EXPECT_DOUBLE_EQ(kkt.residual, 0.5);
  // With Q = 0 only feasibility counts: |1.8 - 1| / (1 + 1) from the equality row, then the
  // bounds, by how far a weight lies outside them.
  const Matrix zero{{0, 0}, {0, 0}};
  const QpProblem flat = budget_problem(zero, {0, 0}, {1, 1});
  EXPECT_DOUBLE_EQ(kd::portfolio::kkt_multipliers(flat, Vector{1.2, 0.6}, {0, 0}, Vector{0}).residual, 0.4);
  EXPECT_DOUBLE_EQ(kd::portfolio::kkt_multipliers(flat, Vector{1.7, -0.2}, {0, 0}, Vector{0}).residual, 0.7);
}

// ---- KKT conditions on random problems ----------------------------------------------------------

struct Kkt {
  bool checked = false;  // false when λ is not determined by the free weights
  double stationarity = 0.0;
};

// Checks the solution against the KKT conditions from scratch: feasibility, then λ from the
// weights strictly inside their bounds (least squares over their stationarity rows), then the
// sign of the bound multipliers at the held weights; a weight inside its bounds must have a zero
// multiplier (complementary slackness).
Kkt check_kkt(const QpProblem& pr, const Vector& x) {
  const std::size_t n = x.size();
  const std::size_t m = pr.a.size();
  for (std::size_t k = 0; k < m; ++k) {
    double ax = 0.0;
    for (std::size_t i = 0; i < n; ++i) ax += pr.a[k][i] * x[i];
    EXPECT_NEAR(ax, pr.b[k], 1e-10 * (std::fabs(pr.b[k]) + 1)) << "equality row " << k;
  }
  std::vector<int> state(n);  // -1 at lower, +1 at upper, 0 inside, 2 fixed
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_GE(x[i], pr.lower[i] - 1e-12);
    EXPECT_LE(x[i], pr.upper[i] + 1e-12);
    if (pr.upper[i] == pr.lower[i]) {
      state[i] = 2;
    } else if (x[i] - pr.lower[i] <= 1e-10) {
      state[i] = -1;
    } else if (pr.upper[i] - x[i] <= 1e-10) {
      state[i] = 1;
    }
  }
  Vector g(n, 0.0);
  double gmax = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) g[i] += pr.q[i][j] * x[j];
    gmax = std::max(gmax, std::fabs(g[i]));
  }
  // Normal equations N·λ = -Σ_free a_i g_i for m ≤ 2.
  double n00 = 0, n01 = 0, n11 = 0, r0 = 0, r1 = 0;
  std::size_t free_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (state[i] != 0) continue;
    ++free_count;
    const double a0 = pr.a[0][i];
    const double a1 = m > 1 ? pr.a[1][i] : 0.0;
    n00 += a0 * a0;
    n01 += a0 * a1;
    n11 += a1 * a1;
    r0 -= a0 * g[i];
    r1 -= a1 * g[i];
  }
  Vector lambda(m, 0.0);
  Kkt out;
  if (m == 1 && free_count >= 1) {
    lambda[0] = r0 / n00;
  } else if (m == 2 && free_count >= 2) {
    const double det = n00 * n11 - n01 * n01;
    if (std::fabs(det) <= 1e-12 * (n00 * n11 + 1e-300)) return out;
    lambda[0] = (r0 * n11 - r1 * n01) / det;
    lambda[1] = (n00 * r1 - n01 * r0) / det;
  } else if (m == 1) {
    // No free weight: some λ must satisfy every held weight's sign condition.
    double lo = -INFINITY, hi = INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] == -1) lo = std::max(lo, -g[i]);
      if (state[i] == 1) hi = std::min(hi, -g[i]);
    }
    out.checked = true;
    out.stationarity = std::max(lo - hi, 0.0) / (1 + gmax);
    return out;
  } else {
    return out;
  }
  out.checked = true;
  for (std::size_t i = 0; i < n; ++i) {
    double r = g[i];
    for (std::size_t k = 0; k < m; ++k) r += pr.a[k][i] * lambda[k];
    double violation = 0.0;
    if (state[i] == 0) violation = std::fabs(r);        // inside: multiplier zero
    if (state[i] == -1) violation = std::max(-r, 0.0);  // at lower: multiplier r ≥ 0
    if (state[i] == 1) violation = std::max(r, 0.0);    // at upper: multiplier -r ≥ 0
    out.stationarity = std::max(out.stationarity, violation / (1 + gmax));
  }
  return out;
}

struct RandomCase {
  ConstructInputs in;
  double target;
};

RandomCase random_case(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Σ = B·Bᵀ / k + a small ridge: positive definite, often strongly correlated.
  const std::size_t k = n + 1 + rng() % (2 * n);
  Matrix b(n, Vector(k));
  for (auto& row : b) {
    for (double& v : row) v = u(rng) * (0.05 + unit(rng) * 0.3);
  }
  RandomCase c;
  c.in.cov.assign(n, Vector(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l < k; ++l) s += b[i][l] * b[j][l];
      s /= static_cast<double>(k);
      c.in.cov[i][j] = s;
      c.in.cov[j][i] = s;
    }
    c.in.cov[i][i] += 1e-4;
  }
  c.in.mu = Vector(n);
  for (double& v : *c.in.mu) v = 0.1 * u(rng) + 0.05;
  c.in.lower.assign(n, 0.0);
  c.in.upper.assign(n, 1.0);
  switch (rng() % 4) {
    case 0:
      break;   // long-only, no cap
    case 1: {  // a common cap between 1/n and 1
      const double cap = std::min(1.0, (1.0 + 2.0 * unit(rng)) / static_cast<double>(n));
      c.in.upper.assign(n, cap);
      break;
    }
    case 2:  // random floors and caps around 1/n, with some weights fixed
      for (std::size_t i = 0; i < n; ++i) {
        c.in.lower[i] = unit(rng) * 0.5 / static_cast<double>(n);
        c.in.upper[i] = c.in.lower[i] + unit(rng) * 3.0 / static_cast<double>(n);
        if (rng() % 10 == 0) c.in.upper[i] = c.in.lower[i];
      }
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) c.in.upper[i] = 0.05 + unit(rng);
      break;
  }
  double up = 0.0;
  for (double v : c.in.upper) up += v;
  if (up < 1.0) c.in.upper[0] += 1.0 - up + 1e-3;  // keep a sum of 1 reachable
  const Vector lo = kd::portfolio::extreme_return_weights(*c.in.mu, c.in.lower, c.in.upper, +1);
  const Vector hi = kd::portfolio::extreme_return_weights(*c.in.mu, c.in.lower, c.in.upper, -1);
  const double t = unit(rng);
  c.target = kd::portfolio::dot(*c.in.mu, lo) * (1 - t) + kd::portfolio::dot(*c.in.mu, hi) * t;
  return c;
}

TEST(SolveQp, KktConditionsHoldOnRandomProblems) {
  std::mt19937_64 rng(20240611);
  int checked = 0, total = 0;
  for (int trial = 0; trial < 240; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(trial) % 59;  // 2..60 assets
    RandomCase c = random_case(rng, n);
    ASSERT_TRUE(kd::portfolio::check_weight_bounds(c.in.lower, c.in.upper));

    const auto mv = kd::portfolio::min_variance_qp(c.in);
    ASSERT_TRUE(mv) << "n = " << n << ": " << mv.error().message;
    EXPECT_TRUE(mv->converged) << "n = " << n << " residual " << mv->kkt_residual;
    EXPECT_LE(mv->iterations, 50 * n + 100);
    const QpProblem p1{c.in.cov, Vector(n, 0.0), Matrix{Vector(n, 1.0)}, Vector{1.0}, c.in.lower, c.in.upper};
    const Kkt k1 = check_kkt(p1, mv->x);
    ++total;
    if (k1.checked) {
      ++checked;
      EXPECT_LT(k1.stationarity, 1e-8) << "minimum variance, n = " << n;
    }

    const auto tr = kd::portfolio::target_return_qp(c.in, c.target);
    if (!tr) {
      // Two fixed equality rows can leave no free weight only for degenerate bounds.
      EXPECT_EQ(tr.error().message, kDegenerate);
      continue;
    }
    EXPECT_TRUE(tr->converged) << "n = " << n << " residual " << tr->kkt_residual;
    const QpProblem p2{c.in.cov,   Vector(n, 0.0), Matrix{Vector(n, 1.0), *c.in.mu}, Vector{1.0, c.target},
                       c.in.lower, c.in.upper};
    const Kkt k2 = check_kkt(p2, tr->x);
    ++total;
    if (k2.checked) {
      ++checked;
      EXPECT_LT(k2.stationarity, 1e-8) << "target return, n = " << n;
    }
  }
  // Nearly every solution leaves λ determined by its free weights.
  EXPECT_GT(checked, total * 9 / 10);
}

}  // namespace
