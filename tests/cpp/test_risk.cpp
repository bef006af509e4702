#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "risk/engine.hpp"
#include "risk/ols.hpp"

namespace {

using kd::risk::inverse_normal_cdf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Relative difference, in units of the larger magnitude.
double rel_diff(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b)); }

nlohmann::json load_fixture(const char* name) {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "risk" / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return nlohmann::json::parse(in);
}

TEST(InverseNormal, PublishedExamples) {
  EXPECT_EQ(inverse_normal_cdf(0.5), 0.0);
  // To 15 significant digits.
  EXPECT_LT(rel_diff(inverse_normal_cdf(0.975), 1.959963984540054), 5e-15);
  EXPECT_LT(rel_diff(inverse_normal_cdf(0.025), -1.959963984540054), 5e-15);
  EXPECT_LT(rel_diff(inverse_normal_cdf(0.05), -1.644853626951473), 5e-15);
  EXPECT_LT(rel_diff(inverse_normal_cdf(1e-10), -6.361340902404056), 5e-15);
}

TEST(InverseNormal, MatchesTheReferenceInEveryRegionAndAtTheBoundaries) {
  const nlohmann::json cases = load_fixture("inverse_normal.json");
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const double p = c["p"].get<double>();
    const double z = c["z"].get<double>();
    const double got = inverse_normal_cdf(p);
    if (z == 0.0) {
      EXPECT_EQ(got, 0.0);
    } else {
      EXPECT_LT(rel_diff(got, z), 1e-15) << "p = " << p << " got " << got << " want " << z;
    }
  }
}

TEST(InverseNormal, ContinuousAcrossTheRegionBoundaries) {
  // |p - 0.5| = 0.425 (central set to intermediate set) and sqrt(-ln p) = 5 (intermediate set
  // to tail set), approached from both sides: neighbouring p give z within a few ulps. (Near 1
  // the spacing of p itself is too coarse for this; the reference values cover that side.)
  const double edges[] = {0.075, 0.925, std::exp(-25.0)};
  for (double edge : edges) {
    const double below = inverse_normal_cdf(std::nextafter(edge, 0.0));
    const double above = inverse_normal_cdf(std::nextafter(edge, 1.0));
    EXPECT_LT(rel_diff(below, above), 1e-14) << edge;
  }
}

TEST(InverseNormal, OddAboutOneHalf) {
  // Dyadic p, so that 1 - p is exact and both sides take the same path through the sets.
  for (double p : {0x1p-40, 0x1p-20, 0x1p-7, 0.0625, 0.25, 0.375, 0.4921875}) {
    EXPECT_EQ(inverse_normal_cdf(1.0 - p), -inverse_normal_cdf(p)) << p;
  }
}

TEST(InverseNormal, OutsideTheOpenUnitIntervalIsNaN) {
  for (double p : {0.0, -0.0, 1.0, -0.5, 1.5, kNaN, -std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(std::isnan(inverse_normal_cdf(p))) << p;
  }
  EXPECT_TRUE(std::isfinite(inverse_normal_cdf(std::numeric_limits<double>::denorm_min())));
}

TEST(OlsFit, RecoversAnExactLinearRelation) {
  // y = 0.5 + 2 x1 - 3 x2, with a first row whose x1 is zero so that the pivots must swap rows.
  const std::vector<double> x1{0.0, 1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> x2{1.0, -1.0, 0.5, 2.0, 0.0, 1.5};
  std::vector<double> y;
  for (std::size_t i = 0; i < x1.size(); ++i) y.push_back(0.5 + 2.0 * x1[i] - 3.0 * x2[i]);
  const std::vector<std::span<const double>> columns{x1, x2};
  const auto coef = kd::risk::ols_fit(y, columns);
  ASSERT_TRUE(coef.has_value());
  ASSERT_EQ(coef->size(), 3u);
  EXPECT_NEAR((*coef)[0], 0.5, 1e-13);
  EXPECT_NEAR((*coef)[1], 2.0, 1e-13);
  EXPECT_NEAR((*coef)[2], -3.0, 1e-13);
}

TEST(OlsFit, CollinearColumnsAreSingular) {
  const std::vector<double> x1{1.0, 2.0, 3.0, 4.0};
  const std::vector<double> x2{2.0, 4.0, 6.0, 8.0};
  const std::vector<double> y{1.0, 0.0, 1.0, 0.0};
  const std::vector<std::span<const double>> columns{x1, x2};
  EXPECT_FALSE(kd::risk::ols_fit(y, columns).has_value());
  // No rows at all: even the intercept has nothing to stand on.
  EXPECT_FALSE(kd::risk::ols_fit({}, {}).has_value());
}

}  // namespace
