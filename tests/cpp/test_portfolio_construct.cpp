#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "portfolio/construct_core.hpp"

namespace {

using kd::portfolio::ConstructInputs;
using kd::portfolio::Matrix;
using kd::portfolio::Vector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ResidualText, TwoDecimalsInExponentForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.5e-7, "2.50e-7"}, {1.0, "1.00e0"},       {0.0, "0.00e0"}, {1e-10, "1.00e-10"},
      {123456, "1.23e5"},  {9.999e-5, "1.00e-4"}, {kNaN, "NaN"},   {kInf, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kd::portfolio::residual_text(c.value), c.text) << c.value;
}

// A rank-deficient sample covariance: `obs` simulated returns of n assets.
Matrix sample_covariance(std::size_t n, std::size_t obs, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 0.02);
  Matrix r(obs, Vector(n));
  for (auto& row : r) {
    const double market = z(rng);
    for (double& v : row) v = market + z(rng);
  }
  Vector mean(n, 0.0);
  for (const auto& row : r) {
    for (std::size_t i = 0; i < n; ++i) mean[i] += row[i] / static_cast<double>(obs);
  }
  Matrix cov(n, Vector(n, 0.0));
  for (const auto& row : r) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        cov[i][j] += (row[i] - mean[i]) * (row[j] - mean[j]) / static_cast<double>(obs - 1);
      }
    }
  }
  return cov;
}

TEST(PositiveSemidefinite, Cases) {
  const struct {
    Matrix cov;
    bool psd;
  } cases[] = {
      {{{1, 0}, {0, 4}}, true},
      {{{1, 1}, {1, 1}}, true},       // singular
      {{{1, 2}, {2, 1}}, false},      // eigenvalue -1
      {{{1, -2}, {-2, 1}}, false},    // eigenvalue -1
      {{{1, 3}, {-1, 1}}, true},      // asymmetric; its symmetric part is [[1, 1], [1, 1]]
      {{{1, 0}, {0, -1e-12}}, true},  // within the tolerance
      {{{1, 0}, {0, -1e-9}}, false},
      {{{0, 0}, {0, 0}}, true},
      {{{1e300, 0}, {0, 1e300}}, true},  // no overflow
      {{{1e-300, 0}, {0, -1e-300}}, false},
      {{{2}}, true},
      {{{-2}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kd::portfolio::positive_semidefinite(c.cov), c.psd)
        << c.cov[0][0] << ", " << c.cov.back().back();
  }
}

TEST(PositiveSemidefinite, SingularSampleCovarianceIsAcceptedAndAShiftedOneIsNot) {
  // 60 assets from 20 observations: rank 19, the rest of the spectrum zero up to rounding.
  Matrix cov = sample_covariance(60, 20, 7);
  EXPECT_TRUE(kd::portfolio::positive_semidefinite(cov));
  // Moving the null space down by 1e-6 of the largest entry makes it indefinite.
  double largest = 0.0;
  for (const auto& row : cov) {
    for (double v : row) largest = std::max(largest, std::fabs(v));
  }
  for (std::size_t i = 0; i < cov.size(); ++i) cov[i][i] -= largest * 1e-6;
  EXPECT_FALSE(kd::portfolio::positive_semidefinite(cov));
}

TEST(ExtremeReturnWeights, FillsTheLowestOrHighestReturnsFirst) {
  const Vector lower(3, 0.0), upper(3, 0.5);
  EXPECT_EQ(kd::portfolio::extreme_return_weights({0.1, 0.2, 0.3}, lower, upper, -1), (Vector{0, 0.5, 0.5}));
  EXPECT_EQ(kd::portfolio::extreme_return_weights({0.1, 0.2, 0.3}, lower, upper, +1), (Vector{0.5, 0.5, 0}));
  // Equal returns keep index order in both directions.
  EXPECT_EQ(kd::portfolio::extreme_return_weights({0.1, 0.1, 0.1}, lower, upper, -1), (Vector{0.5, 0.5, 0}));
  EXPECT_EQ(kd::portfolio::extreme_return_weights({0.1, 0.1, 0.1}, lower, upper, +1), (Vector{0.5, 0.5, 0}));
  // Lower bounds stay in place; the rest goes to the best asset up to its cap.
  const Vector w = kd::portfolio::extreme_return_weights({0.3, 0.1, 0.2}, {0.1, 0.1, 0.1}, {0.5, 1, 1}, -1);
  EXPECT_EQ(w[0], 0.5);
  EXPECT_EQ(w[1], 0.1);
  EXPECT_NEAR(w[2], 0.4, 1e-15);
}

TEST(MaxSharpe, RefinementRespectsAPositiveLowerBound) {
  // The unconstrained tangency portfolio is (2/3, 1/3); with weight 1 held at 0.4 or more the
  // best Sharpe ratio is at (0.6, 0.4), and the exact refinement must not leave the bounds.
  ConstructInputs in{{{1, 0}, {0, 4}}, {0, 0.4}, {1, 1}, Vector{0.1, 0.2}};
  const auto s = kd::portfolio::max_sharpe(in, 0.0);
  ASSERT_TRUE(s);
  EXPECT_GE(s->solution.x[1], 0.4 - 1e-12);
  EXPECT_NEAR(s->solution.x[0], 0.6, 1e-9);
  EXPECT_NEAR(s->solution.x[1], 0.4, 1e-9);
  // With lower bounds 0 the refinement gives the tangency weights exactly.
  in.lower = {0, 0};
  const auto free = kd::portfolio::max_sharpe(in, 0.0);
  ASSERT_TRUE(free);
  EXPECT_NEAR(free->solution.x[0], 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(free->solution.x[1], 1.0 / 3.0, 1e-15);
}

TEST(RiskParity, RiskSharesMeetRandomBudgets) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t n = 2; n <= 60; n += 3) {
    const Matrix cov = sample_covariance(n, 2 * n + 10, static_cast<unsigned>(n));
    Vector budget(n);
    double total = 0.0;
    for (double& b : budget) total += (b = 0.2 + unit(rng));
    for (double& b : budget) b = b / total;
    const auto rp = kd::portfolio::risk_parity(cov, budget);
    ASSERT_TRUE(rp) << n;
    // Near the optimum the Armijo test compares objective values that differ by less than their
    // rounding, so some runs creep on to the iteration limit; the shares are right either way.
    EXPECT_LE(rp->iterations, 200u);
    EXPECT_EQ(rp->converged, rp->max_budget_deviation < 1e-10) << n;
    double wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_GT(rp->weights[i], 0.0);
      EXPECT_NEAR(rp->risk_share[i], budget[i], 1e-9) << n;
      wsum += rp->weights[i];
    }
    EXPECT_NEAR(wsum, 1.0, 1e-14);
  }
}

TEST(RiskParity, UnboundedObjectiveIsNotReportedMet) {
  // Perfectly anti-correlated pair: the equal-weight portfolio has zero variance, its risk
  // shares are undefined, and the result must not read as meeting the budget.
  const auto rp = kd::portfolio::risk_parity({{1, -1}, {-1, 1}}, {0.5, 0.5});
  ASSERT_TRUE(rp);
  EXPECT_FALSE(rp->converged);
  EXPECT_TRUE(std::isnan(rp->max_budget_deviation));
}

}  // namespace
