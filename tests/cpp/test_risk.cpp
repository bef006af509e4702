#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "risk/engine.hpp"
#include "risk/ols.hpp"
#include "risk/stats.hpp"
#include "test_helpers.hpp"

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

// The quantile read from a copy sorted in the IEEE total order (std::strong_order on doubles): what
// the selection must give bit for bit, at every q of `qs`.
std::vector<double> sorted_copy_quantiles(std::span<const double> x, std::span<const double> qs) {
  std::vector<double> s(x.begin(), x.end());
  std::sort(s.begin(), s.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> out;
  for (double q : qs) {
    const std::size_t n = s.size();
    const double h = q * static_cast<double>(n - 1);
    const double floor_h = std::floor(h);
    const auto lo = static_cast<std::size_t>(floor_h);
    const std::size_t hi = std::min(lo + 1, n - 1);
    out.push_back((s[hi] - s[lo]) * (h - floor_h) + s[lo]);
  }
  return out;
}

// Series that make a selection go wrong where a sort would not: ties, both zeros, infinities,
// NaNs of both signs and payloads, ordered and constant runs, and spikes on a stride that a
// strided sample of the series can land on (so that the sampled window misses the wanted ranks).
// Which NaN operand an arithmetic result carries is the compiler's choice, so NaN results are
// compared as NaN (expect_same_bits); every other result bit for bit.
std::vector<double> quantile_series(const std::string& shape, std::size_t n, std::mt19937_64& rng) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::student_t_distribution<double> heavy(4.0);
  std::uniform_int_distribution<int> tick(-7, 7);
  std::uniform_int_distribution<int> die(0, 99);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int d = die(rng);
    const double t = tick(rng) * 0.01;
    const double zero = (d % 2 == 0) ? 0.0 : -0.0;
    if (shape == "continuous") {
      x[i] = 0.012 * heavy(rng);
    } else if (shape == "ticks") {
      x[i] = t == 0.0 ? zero : t;
    } else if (shape == "signed zeros") {
      x[i] = zero;
    } else if (shape == "mostly zero") {
      x[i] = d < 90 ? zero : t;
    } else if (shape == "infinities") {
      x[i] = d < 4 ? -kInf : d > 95 ? kInf : t;
    } else if (shape == "nans") {
      x[i] = d < 3 ? -kNaN : d > 96 ? kNaN : d == 50 ? std::bit_cast<double>(0x7ff8000000000123ULL) : t;
    } else if (shape == "ascending") {
      x[i] = static_cast<double>(i / 3) * 0.001 - 0.5;
    } else if (shape == "descending") {
      x[i] = 0.5 - static_cast<double>(i / 3) * 0.001;
    } else if (shape == "constant") {
      x[i] = -0.015;
    } else if (shape == "strided spikes") {
      // Every 16th value (32nd from 4,096 values) far above the rest, and one half-way between each
      // two far below: the strided sample of 1,024 or 4,096 values sees only the first, so its
      // window misses the middle ranks and the selection has to take the whole series.
      const std::size_t stride = n >= 4096 ? 32 : 16;
      x[i] = i % stride == 0 ? 1.0 : i % stride == stride / 2 ? -1.0 : 0.001 * heavy(rng);
    }
  }
  return x;
}

TEST(LinearQuantile, SelectionGivesTheSortedCopysBits) {
  std::vector<std::string> shapes;
  for (const char* shape : {"continuous", "ticks", "signed zeros", "mostly zero", "infinities", "nans",
                            "ascending", "descending", "constant", "strided spikes"}) {
    shapes.emplace_back(shape);
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 70; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 1000, 1023, 1024, 1025, 2520, 4096, 10007, 25200}) lengths.push_back(n);
  std::mt19937_64 rng(36);
  std::uniform_real_distribution<double> any_q(0.0, 1.0);
  std::size_t checked = 0;
  for (const auto& shape : shapes) {
    for (std::size_t n : lengths) {
      const auto x = quantile_series(shape, n, rng);
      // The edges of q, the measures' own quantiles (1 - 0.95 lies just above 0.05), q = k / (n - 1)
      // that put h on rank k or a hair beside it, and q anywhere.
      const double tiny = std::numeric_limits<double>::denorm_min();
      const double below_one = std::nextafter(1.0, 0.0);
      std::vector<double> qs{0.0, tiny, 0.001, 0.05,  1.0 - 0.95, 0.25,
                             0.5, 0.75, 0.95,  0.999, below_one,  1.0};
      if (n > 2) {
        for (std::size_t k : {std::size_t{1}, n / 20, n - 2})
          qs.push_back(static_cast<double>(k) / static_cast<double>(n - 1));
      }
      for (int i = 0; i < 4; ++i) qs.push_back(any_q(rng));
      SCOPED_TRACE(shape + ", n = " + std::to_string(n));
      std::vector<double> got;
      for (double q : qs) got.push_back(kd::risk::linear_quantile(x, q));
      test_helpers::expect_same_bits(got, sorted_copy_quantiles(x, qs));
      checked += qs.size();
    }
  }
  // Random lengths around the switch to the sampled window, on shuffled mixtures of the shapes.
  std::uniform_int_distribution<std::size_t> length(900, 3000);
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = length(rng);
    auto x = quantile_series(shapes[trial % shapes.size()], n, rng);
    const auto mix = quantile_series(shapes[(trial / shapes.size()) % shapes.size()], n / 3, rng);
    std::copy(mix.begin(), mix.end(), x.begin());
    std::shuffle(x.begin() + n / 2, x.end(), rng);
    const std::vector<double> qs{1.0 - 0.95, 0.05, 0.95, any_q(rng)};
    SCOPED_TRACE("trial " + std::to_string(trial) + ", n = " + std::to_string(n));
    std::vector<double> got;
    for (double q : qs) got.push_back(kd::risk::linear_quantile(x, q));
    test_helpers::expect_same_bits(got, sorted_copy_quantiles(x, qs));
    checked += qs.size();
  }
  EXPECT_GT(checked, 15000u);
}

}  // namespace
