/*
 * Checks the numeric kernels bit for bit against small series worked by hand: the exact quiet NaN
 * left in cells that get no value, windows of zero or longer than the series, NaN and infinity
 * inside windows, signed zeros, exact sums of equal values, and when the rolling variance
 * recomputes its sums. Rolling maxima, minima and their positions are checked against
 * naive_extreme, a direct scan of each window, on random data full of ties, both zeros and NaN,
 * and on monotone series. The last tests cover true range and from_first_number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "kernels/kernels.hpp"
#include "test_helpers.hpp"

namespace {

using kd::kernels::Series;

using test_helpers::arg_extreme;
using test_helpers::bits;
using test_helpers::expect_same_bits;
using test_helpers::Inf;
using test_helpers::NaN;

TEST(Kernels, UnwrittenCellsAreTheQuietNaN) {
  const Series out = kd::kernels::sma_series(std::vector<double>{1, 2, 3}, 3);
  // expect_same_bits accepts any NaN, so the exact bit pattern of the default quiet NaN is checked
  // here directly.
  EXPECT_EQ(bits(out[0]), 0x7FF8000000000000ull);
  EXPECT_EQ(bits(out[1]), 0x7FF8000000000000ull);
}

TEST(Kernels, SmallWorkedExamples) {
  using namespace kd::kernels;
  // Window 3 over 1, 2, 3 gives 2; over 2, 3, 4 gives 3.
  expect_same_bits(sma_series(std::vector<double>{1, 2, 3, 4}, 3), {NaN, NaN, 2, 3});
  // The NaN at index 1 makes every later average NaN, even the windows [3, 4] and [4, 5] that no
  // longer hold it.
  expect_same_bits(sma_series(std::vector<double>{1, NaN, 3, 4, 5}, 2), {NaN, NaN, NaN, NaN, NaN});
  // A period of 1 passes each value through, and the value after the NaN comes back.
  expect_same_bits(ema_series(std::vector<double>{1, NaN, 3}, 1), {1, NaN, 3});
  // Seeded with the first window's mean 2, then half the step to 4 gives 3.
  expect_same_bits(ema_series(std::vector<double>{1, 2, 3, 4}, 3), {NaN, NaN, 2, 3});
  // Seeded with mean(1, 3) = 2, then 2 + (5 - 2) / 2 = 3.5.
  expect_same_bits(rma_series(std::vector<double>{1, 3, 5}, 2), {NaN, 2, 3.5});
  // Weights 1, 2, 3 give 1 + 4 + 9 = 14 over 6.
  expect_same_bits(wma_series(std::vector<double>{1, 2, 3}, 3), {NaN, NaN, 14.0 / 6.0});
  // Lag 2: 9 - 1 = 8.
  expect_same_bits(diff_series(std::vector<double>{1, 4, 9}, 2), {NaN, NaN, 8});
  // With min periods 3, only the last window 2, 3, 4 holds three numbers: 9.
  expect_same_bits(rolling_sum(std::vector<double>{1, NaN, 2, 3, 4}, 3, 3), {NaN, NaN, NaN, NaN, 9});
  // Population variance: mean 2, squared deviations 1 and 1, sum 2 over count 2 gives 1.
  expect_same_bits(rolling_variance(std::vector<double>{1, 3}, 2), {NaN, 1});
  // Window [NaN, 3] has one number, short of min periods 2; [3, 2] gives 3.
  expect_same_bits(rolling_max(std::vector<double>{1, NaN, 3, 2}, 2, 2), {NaN, NaN, NaN, 3});
  // Tied 5s: the later one at index 2 wins, distance 0.
  expect_same_bits(arg_extreme(std::vector<double>{5, 1, 5}, 3, true), {NaN, NaN, 0});
  // The only 5 is two cells back.
  expect_same_bits(arg_extreme(std::vector<double>{5, 1, 2}, 3, true), {NaN, NaN, 2});
}

TEST(Kernels, WindowBoundsWriteNothingOrOnlyTheLastPosition) {
  using namespace kd::kernels;
  const std::vector<double> x{4, 5, 6};
  // Both a zero window and one longer than the three values leave every cell NaN.
  for (std::size_t w : {std::size_t{0}, std::size_t{4}}) {
    expect_same_bits(sma_series(x, w), {NaN, NaN, NaN});
    expect_same_bits(ema_series(x, w), {NaN, NaN, NaN});
    expect_same_bits(rma_series(x, w), {NaN, NaN, NaN});
    expect_same_bits(wma_series(x, w), {NaN, NaN, NaN});
    expect_same_bits(rolling_sum(x, w, w), {NaN, NaN, NaN});
    expect_same_bits(rolling_variance(x, w), {NaN, NaN, NaN});
    expect_same_bits(rolling_max(x, w, w), {NaN, NaN, NaN});
    expect_same_bits(rolling_min(x, w, w), {NaN, NaN, NaN});
    expect_same_bits(arg_extreme(x, w, false), {NaN, NaN, NaN});
  }
  expect_same_bits(sma_series(x, 3), {NaN, NaN, 5});
  expect_same_bits(rolling_min(x, 3, 3), {NaN, NaN, 4});
  // A lag of 3 over three values has no earlier value to subtract.
  expect_same_bits(diff_series(x, 3), {NaN, NaN, NaN});
  EXPECT_TRUE(sma_series(std::vector<double>{}, 1).empty());
}

TEST(Kernels, SmaInfinityIsInfiniteInItsWindowsThenNaN) {
  // Windows [1, Inf] and [Inf, 1] average to Inf, yet the last window [1, 1], free of Inf, still
  // comes out NaN.
  expect_same_bits(kd::kernels::sma_series(std::vector<double>{1, Inf, 1, 1}, 2), {NaN, Inf, Inf, NaN});
}

TEST(Kernels, WmaNaNOnlyTouchesTheWindowsHoldingIt) {
  // Window [2, 3] with weights 1 and 2 gives (2 + 6) / 3.
  expect_same_bits(kd::kernels::wma_series(std::vector<double>{1, NaN, 2, 3, 4}, 2),
                   {NaN, NaN, NaN, (2.0 + 2 * 3.0) / 3.0, (3.0 + 2 * 4.0) / 3.0});
}

TEST(Kernels, RmaStartsFromNegativeZero) {
  // The seed sum starts at -0.0, so a window of negative zeros keeps the sign.
  expect_same_bits(kd::kernels::rma_series(std::vector<double>{-0.0, -0.0}, 2), {NaN, -0.0});
  // The simple average of the same window comes out +0.0.
  expect_same_bits(kd::kernels::sma_series(std::vector<double>{-0.0, -0.0}, 2), {NaN, 0.0});
}

TEST(Kernels, RollingSumOfEqualValuesIsExactlyCountTimesValue) {
  // 0.7 has left the window at index 3, and the three 0.1s must sum exactly to 3 * 0.1.
  const Series out = kd::kernels::rolling_sum(std::vector<double>{0.7, 0.1, 0.1, 0.1}, 3, 3);
  EXPECT_EQ(bits(out[3]), bits(3 * 0.1));
  // The run of equal values continues across a skipped NaN.
  expect_same_bits(kd::kernels::rolling_sum(std::vector<double>{0.1, NaN, 0.1}, 3, 1), {0.1, 0.1, 2 * 0.1});
}

TEST(Kernels, RollingSumInfinityPoisonsTheCompensationForGood) {
  // After Inf enters, every later window is NaN, even those without Inf.
  expect_same_bits(kd::kernels::rolling_sum(std::vector<double>{1, Inf, 2, 3, 4, 5}, 2, 2),
                   {NaN, Inf, NaN, NaN, NaN, NaN});
}

TEST(Kernels, RollingSumMinPeriodsCountsNumbersOnly) {
  // Even with min periods 0 a window holding no number stays NaN: index 0 and [NaN, NaN] at index
  // 3.
  expect_same_bits(kd::kernels::rolling_sum(std::vector<double>{NaN, 2, NaN, NaN, 5}, 2, 0),
                   {NaN, 2, 2, NaN, 5});
}

TEST(Kernels, RollingVarianceOfAConstantIsExactlyZero) {
  const Series out = kd::kernels::rolling_variance(std::vector<double>(50, 0.1), 7);
  // Index 6 is the first full window of 7.
  for (std::size_t i = 6; i < out.size(); ++i) EXPECT_EQ(bits(out[i]), bits(0.0)) << i;
}

TEST(Kernels, RollingVarianceRecoversFromALeadingNaNAtTheForcedRecompute) {
  // K = x[0] = NaN poisons the shifted sums; only the counter (32 * w steps) forces a recompute.
  std::vector<double> x{NaN};
  // Alternating 1 and 2: every window of two has population variance 0.25.
  for (int i = 0; i < 80; ++i) x.push_back(i % 2 ? 2.0 : 1.0);
  const Series out = kd::kernels::rolling_variance(x, 2);
  // With w = 2 the forced recompute comes 32 * 2 = 64 steps in.
  for (std::size_t i = 1; i < 64; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;
  for (std::size_t i = 64; i < out.size(); ++i) EXPECT_EQ(out[i], 0.25) << i;
}

TEST(Kernels, RollingVarianceRecomputesWhenCancellationThreatens) {
  // Shifted by K = 1e9, the sums of the quiet window [1, 2] lose every digit; the recompute rule
  // (f * S2 * 1e-6 > v) restarts them at the window's mean and gives its exact variance.
  const Series out = kd::kernels::rolling_variance(std::vector<double>{1e9, 1, 2, 1, 2}, 2);
  // Windows [1, 2], [2, 1], [1, 2] each have variance 0.25.
  EXPECT_EQ(out[2], 0.25);
  EXPECT_EQ(out[3], 0.25);
  EXPECT_EQ(out[4], 0.25);
}

// The extremes by their definition: scan each window from the oldest value, a value at least as
// extreme replacing the kept one.
std::vector<double> naive_extreme(const std::vector<double>& x, std::size_t w, std::size_t m, bool is_max,
                                  bool as_position) {
  std::vector<double> out(x.size(), NaN);
  // Matches the kernels: a zero window or one longer than the series gives all NaN.
  if (w == 0 || w > x.size()) return out;
  // Min periods 0 counts as 1, so a window without numbers stays NaN.
  m = std::max<std::size_t>(m, 1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Early cells scan a partial window from index 0; the count then decides whether they get a
    // value.
    std::size_t start = i + 1 >= w ? i + 1 - w : 0, count = 0, best = 0;
    bool have = false;
    for (std::size_t j = start; j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      ++count;
      // The >= and <= let a later equal value replace the kept one, so the latest tie wins and
      // -0.0 after 0.0 is kept.
      if (!have || (is_max ? x[j] >= x[best] : x[j] <= x[best])) best = j, have = true;
    }
    // Positions need all w cells to be numbers; values need m. The position is the distance back,
    // i - best.
    if (as_position ? count >= w : count >= m) out[i] = as_position ? static_cast<double>(i - best) : x[best];
  }
  return out;
}

TEST(Kernels, RollingExtremesMatchTheirDefinitionOnTiesZerosAndNaN) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<double> x(97);
    for (double& v : x) {
      const int r = pick(rng);
      // Each draw is NaN, +0.0 or -0.0 one time in ten, otherwise 0 to 3, so ties are common.
      v = r == 0 ? NaN : r == 1 ? 0.0 : r == 2 ? -0.0 : static_cast<double>(pick(rng) % 4);
    }
    // Every third trial opens with ten NaN cells.
    if (trial % 3 == 0) std::fill(x.begin(), x.begin() + 10, NaN);
    const std::size_t w = 1 + static_cast<std::size_t>(trial % 13);
    // m runs over 0 to 4 and never exceeds w.
    const std::size_t m = static_cast<std::size_t>(trial % 5) % (w + 1);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " w " << w << " m " << m);
    expect_same_bits(kd::kernels::rolling_max(x, w, m), naive_extreme(x, w, m, true, false));
    expect_same_bits(kd::kernels::rolling_min(x, w, m), naive_extreme(x, w, m, false, false));
    // The positions are compared with m = w, since they need full windows of numbers.
    expect_same_bits(arg_extreme(x, w, true), naive_extreme(x, w, w, true, true));
    expect_same_bits(arg_extreme(x, w, false), naive_extreme(x, w, w, false, true));
  }
}

TEST(Kernels, RollingExtremesOverMonotoneSeries) {
  std::vector<double> falling, rising;
  for (int i = 0; i < 40; ++i) falling.push_back(100.0 - i), rising.push_back(i);
  for (const auto* x : {&falling, &rising}) {
    expect_same_bits(kd::kernels::rolling_max(*x, 6, 6), naive_extreme(*x, 6, 6, true, false));
    expect_same_bits(kd::kernels::rolling_min(*x, 6, 6), naive_extreme(*x, 6, 6, false, false));
    expect_same_bits(arg_extreme(*x, 6, true), naive_extreme(*x, 6, 6, true, true));
  }
}

TEST(Kernels, TrueRange) {
  // A single bar gives no result.
  EXPECT_FALSE(kd::kernels::true_range_series(std::vector<double>{2}, std::vector<double>{1},
                                              std::vector<double>{1.5}));
  auto tr = kd::kernels::true_range_series(std::vector<double>{10, 12, 11}, std::vector<double>{9, 11, 7},
                                           std::vector<double>{NaN, 10, 8});
  ASSERT_TRUE(tr);
  // Row 1: NaN previous close gives high - low; row 2: |10 - 7| = 3 < 11 - 7 = 4.
  expect_same_bits(*tr, {NaN, 1, 4});
  tr = kd::kernels::true_range_series(std::vector<double>{10, 12}, std::vector<double>{9, 11},
                                      std::vector<double>{15, 12});
  expect_same_bits(*tr, {NaN, 4});  // gap down: |15 - 11|
  tr = kd::kernels::true_range_series(std::vector<double>{10, NaN}, std::vector<double>{9, 11},
                                      std::vector<double>{9, 12});
  // A NaN high makes that bar's range NaN.
  EXPECT_TRUE(std::isnan((*tr)[1]));
  // Columns of different lengths raise InternalFault.
  EXPECT_THROW(kd::kernels::true_range_series(std::vector<double>{1, 2}, std::vector<double>{1},
                                              std::vector<double>{1, 2}),
               kd::InternalFault);
}

TEST(Kernels, FromFirstNumber) {
  const std::vector<double> x{NaN, NaN, 1, 2, 3, 4};
  // The two leading NaNs are skipped, so the first window of 2, (1 + 2) / 2 = 1.5, lands at index
  // 3.
  expect_same_bits(kd::kernels::from_first_number(
                       x, [](std::span<const double> s) { return kd::kernels::sma_series(s, 2); }),
                   {NaN, NaN, NaN, 1.5, 2.5, 3.5});
  // A series with no number stays all NaN.
  expect_same_bits(
      kd::kernels::from_first_number(std::vector<double>{NaN, NaN},
                                     [](std::span<const double> s) { return kd::kernels::ema_series(s, 1); }),
      {NaN, NaN});
}

}  // namespace
