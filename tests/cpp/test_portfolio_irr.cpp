// The rate-of-return solver's pieces, with the engine's shared sum and integer power, and the dated
// solver's own contract (pairing of the two lists, days in any order or at the ends of their
// range), which `xirr` from Python never exercises because it checks its lists first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "portfolio/args.hpp"
#include "portfolio/irr.hpp"
#include "portfolio/numeric.hpp"

namespace {

namespace pf = kd::portfolio;
namespace grid = kd::portfolio::irr_grid;
using pf::DayNumber;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr DayNumber kMaxDay = std::numeric_limits<DayNumber>::max();
constexpr DayNumber kMinDay = std::numeric_limits<DayNumber>::min();
constexpr const char* kNoSignChange = "dòng tiền cần có cả dòng âm (bỏ tiền) và dòng dương (nhận về)";

TEST(IrrGrid, RunsFromMinusFiveToFiveThroughZero) {
  EXPECT_EQ(grid::point(0), -5.0);
  EXPECT_EQ(grid::point(grid::kLast / 2), 0.0);
  EXPECT_EQ(grid::point(grid::kLast), 5.0);
  for (int k = 1; k <= grid::kLast; ++k) ASSERT_LT(grid::point(k - 1), grid::point(k)) << k;
  EXPECT_EQ(grid::base(0.0), 1.0);
  // The base is the rate plus one, not e^x: at the bottom of the grid they differ in the last bits.
  const double x = grid::point(0);
  EXPECT_EQ(grid::base(x), (std::exp(x) - 1.0) + 1.0);
}

TEST(Numeric, IntegerPowerBySquaring) {
  struct Case {
    double b;
    std::uint64_t t;
    double want;
  };
  const Case cases[] = {
      {2.0, 0, 1.0},
      {2.0, 1, 2.0},
      {2.0, 10, 1024.0},
      {-1.0, std::numeric_limits<std::uint64_t>::max(), -1.0},  // all 64 bits walked, odd
      {1.0, std::uint64_t{1} << 63, 1.0},
      {0.5, 1074, 5e-324},  // the smallest subnormal
      {0.5, 1075, 0.0},     // underflows
      {2.0, 1024, kInf},
      // Squares first, then the product with the odd factor: b * ((b*b) * (b*b)), which is not
      // b*b*b*b*b in the last bit for every b.
      {1.1, 5, 1.1 * ((1.1 * 1.1) * (1.1 * 1.1))},
      {1.1, 6, (1.1 * 1.1) * ((1.1 * 1.1) * (1.1 * 1.1))},
  };
  for (const Case& c : cases) EXPECT_EQ(pf::int_power(c.b, c.t), c.want) << c.b << "^" << c.t;
}

TEST(Numeric, SumRunsInIndexOrderFromNegativeZero) {
  EXPECT_TRUE(std::signbit(pf::sum(std::vector<double>{})));
  EXPECT_TRUE(std::signbit(pf::sum(std::vector<double>{-0.0, -0.0})));
  EXPECT_FALSE(std::signbit(pf::sum(std::vector<double>{-0.0, 0.0})));
  // 1e16 + 1 rounds back to 1e16: the order of the terms shows in the result.
  EXPECT_EQ(pf::sum(std::vector<double>{1e16, 1.0, -1e16}), 0.0);
  EXPECT_EQ(pf::sum(std::vector<double>{1e16, -1e16, 1.0}), 1.0);
}

TEST(DaysBetween, ExactWithoutOverflow) {
  EXPECT_EQ(pf::days_between(0, 365), 365.0);
  EXPECT_EQ(pf::days_between(5, 3), -2.0);
  EXPECT_EQ(pf::days_between(kMaxDay, kMaxDay), 0.0);
  EXPECT_EQ(pf::days_between(kMinDay, kMaxDay), 18446744073709551615.0);
  EXPECT_EQ(pf::days_between(kMaxDay, kMinDay), -18446744073709551615.0);
  EXPECT_EQ(pf::days_between(-1, kMaxDay), 9223372036854775808.0);
}

TEST(XirrSolve, PairsTheListsUpToTheShorter) {
  const std::vector<DayNumber> two_days = {0, 365};
  const std::vector<double> three_flows = {-100.0, 110.0, -1e9};
  kd::Result<double> r = pf::xirr_solve(two_days, three_flows);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NEAR(*r, 0.1, 1e-14);

  const std::vector<DayNumber> three_days = {0, 365, 730};
  r = pf::xirr_solve(three_days, std::vector<double>{-100.0, 110.0});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NEAR(*r, 0.1, 1e-14);

  // The flow that carries the only positive value is beyond the shorter list.
  r = pf::xirr_solve(two_days, std::vector<double>{-100.0, -10.0, 500.0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoSignChange);
  r = pf::xirr_solve({}, three_flows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoSignChange);
}

TEST(XirrSolve, DaysBeforeTheReferenceDateAreCompoundedForward) {
  // 100 paid a year before the reference date, 110 received on it.
  const std::vector<DayNumber> days = {365, 0};
  const kd::Result<double> r = pf::xirr_solve(days, std::vector<double>{110.0, -100.0});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NEAR(*r, 0.1, 1e-14);
}

TEST(XirrSolve, DaysAtTheEndsOfTheirRange) {
  // 2^64 - 1 days apart: every rate above zero discounts the receipt to nothing, every rate below
  // makes it infinite, so the root sits at the smallest rate a double can tell from zero.
  const std::vector<DayNumber> days = {kMinDay, kMaxDay};
  kd::Result<double> r = pf::xirr_solve(days, std::vector<double>{-1.0, 2.0});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_GE(*r, 0.0);
  EXPECT_LT(*r, 1e-15);
  const std::vector<DayNumber> backwards = {kMaxDay, kMinDay};
  r = pf::xirr_solve(backwards, std::vector<double>{-1.0, 2.0});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_LE(*r, 0.0);
  EXPECT_GT(*r, -1e-15);
}

}  // namespace
