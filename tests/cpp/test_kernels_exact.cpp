// The fast kernels against straightforward references, bit for bit, on awkward data: NaN inside
// windows, runs of equal values, signed zeros and infinities, windows from 1 to the whole series.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/engine.hpp"
#include "test_helpers.hpp"

namespace {

using kd::kernels::Series;

using test_helpers::arg_extreme;
using test_helpers::bits;
using test_helpers::expect_same_bits;
using test_helpers::Inf;
using test_helpers::NaN;

// Awkward series: NaN cells and NaN runs, runs of one value, both zeros, both infinities.
std::vector<double> awkward(std::mt19937_64& rng, std::size_t n, bool with_inf) {
  std::uniform_int_distribution<int> pick(0, 19);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int r = pick(rng);
    if (r == 0) {
      x[i] = NaN;
    } else if (r == 1) {
      x[i] = 0.0;
    } else if (r == 2) {
      x[i] = -0.0;
    } else if (r == 3 && with_inf) {
      x[i] = (pick(rng) % 2 == 0) ? Inf : -Inf;
    } else if (r == 4 && i > 0) {
      x[i] = x[i - 1];  // a run of equal values
    } else {
      x[i] = static_cast<double>(pick(rng) % 7) - 3.0;
    }
  }
  if (n > 30) std::fill(x.begin() + 10, x.begin() + 25, NaN);
  return x;
}

// The extreme of each window by its definition: scanned from the oldest number, a number at least
// as extreme replaces the kept one (so the latest of equal values wins).
Series reference_extreme(const std::vector<double>& x, std::size_t w, std::size_t m, bool is_max,
                         bool position) {
  Series out(x.size(), NaN);
  if (w == 0 || w > x.size()) return out;
  m = std::max<std::size_t>(m, 1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t start = i + 1 >= w ? i + 1 - w : 0;
    std::size_t count = 0, best = 0;
    for (std::size_t j = start; j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      if (count == 0 || (is_max ? x[j] >= x[best] : x[j] <= x[best])) best = j;
      ++count;
    }
    if (position ? count >= w : count >= m) out[i] = position ? static_cast<double>(i - best) : x[best];
  }
  return out;
}

TEST(KernelsExact, RollingExtremesOnAwkwardData) {
  std::mt19937_64 rng(20240901);
  for (const std::size_t n : {1u, 2u, 7u, 40u, 97u, 300u}) {
    for (const bool with_inf : {false, true}) {
      std::vector<double> x = awkward(rng, n, with_inf);
      // Clean copies take the branch for series without NaN.
      std::vector<double> clean = x;
      for (double& v : clean) v = std::isnan(v) ? 1.5 : v;
      for (std::size_t w : {1u, 2u, 3u, 5u, 13u, 14u, 40u, 97u, 300u, 301u}) {
        for (std::size_t m : {std::size_t{0}, std::size_t{1}, w / 2, w, w + 1}) {
          SCOPED_TRACE(testing::Message() << "n " << n << " inf " << with_inf << " w " << w << " m " << m);
          for (const auto* s : {&x, &clean}) {
            expect_same_bits(kd::kernels::rolling_max(*s, w, m), reference_extreme(*s, w, m, true, false));
            expect_same_bits(kd::kernels::rolling_min(*s, w, m), reference_extreme(*s, w, m, false, false));
          }
        }
        for (const auto* s : {&x, &clean}) {
          expect_same_bits(arg_extreme(*s, w, true), reference_extreme(*s, w, w, true, true));
          expect_same_bits(arg_extreme(*s, w, false), reference_extreme(*s, w, w, false, true));
        }
      }
    }
  }
}

TEST(KernelsExact, RollingExtremesKeepTheLaterZero) {
  // +0 then -0 (and the reverse) in one window: the later one is the result, across block edges.
  const std::vector<double> x{0.0, -0.0, 0.0, -0.0, -0.0, 0.0, -1.0, 0.0};
  for (std::size_t w = 1; w <= x.size(); ++w) {
    SCOPED_TRACE(testing::Message() << "w " << w);
    expect_same_bits(kd::kernels::rolling_max(x, w, 1), reference_extreme(x, w, 1, true, false));
    expect_same_bits(kd::kernels::rolling_min(x, w, 1), reference_extreme(x, w, 1, false, false));
  }
}

// Both extremes (Positions false) or the positions of both (true) over one window in one walk,
// cell by cell and a run at a time, each against the direct scan of its own series, so a NaN in
// one series leaves the other's value alone. Every cell comes once, in order, a cell without a
// value is the quiet NaN itself, and the runs as a whole give the same values. The run form of
// the positions takes another route for windows of up to 64 positions on series without NaN, so
// the latest of tied positions must win there too.
template <bool Positions, class Cells, class Runs>
void expect_walk_same(const std::vector<double>& high, const std::vector<double>& low, std::size_t w,
                      Cells cells, Runs runs) {
  const std::size_t n = std::min(high.size(), low.size());
  Series first(n, 1.25), second(n, 1.25);
  std::size_t next = 0;
  cells(high, low, w, [&](std::size_t i, double h, double l) {
    EXPECT_EQ(i, next++);
    first[i] = h;
    second[i] = l;
  });
  EXPECT_EQ(next, n);
  const std::vector<double> high_n(high.begin(), high.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<double> low_n(low.begin(), low.begin() + static_cast<std::ptrdiff_t>(n));
  expect_same_bits(first, reference_extreme(high_n, w, w, true, Positions));
  expect_same_bits(second, reference_extreme(low_n, w, w, false, Positions));
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(first[i])) {
      EXPECT_EQ(bits(first[i]), bits(NaN)) << "at " << i;
    }
    if (std::isnan(second[i])) {
      EXPECT_EQ(bits(second[i]), bits(NaN)) << "at " << i;
    }
  }
  Series run_first, run_second;
  runs(high, low, w, [&](std::size_t at, const double* h, const double* l, std::size_t count) {
    EXPECT_EQ(at, run_first.size());
    EXPECT_GT(count, 0u);
    if constexpr (!Positions) {
      EXPECT_LE(count, std::max(kd::kernels::kExtremesRun, w));
    }
    run_first.insert(run_first.end(), h, h + count);
    run_second.insert(run_second.end(), l, l + count);
  });
  EXPECT_EQ(run_first.size(), n);
  expect_same_bits(run_first, first);
  expect_same_bits(run_second, second);
}

void expect_fused_same(const std::vector<double>& high, const std::vector<double>& low, std::size_t w) {
  expect_walk_same<false>(
      high, low, w, [](const auto&... a) { kd::kernels::rolling_max_min(a...); },
      [](const auto&... a) { kd::kernels::rolling_max_min_runs(a...); });
}

void expect_positions_same(const std::vector<double>& high, const std::vector<double>& low, std::size_t w) {
  expect_walk_same<true>(
      high, low, w, [](const auto&... a) { kd::kernels::rolling_arg_max_min(a...); },
      [](const auto&... a) { kd::kernels::rolling_arg_max_min_runs(a...); });
}

TEST(KernelsExact, FusedExtremesOnAwkwardData) {
  std::mt19937_64 rng(20240902);
  // 1500 cells make several runs, whole blocks each, and blocks longer than a run.
  for (const std::size_t n : {1u, 2u, 7u, 40u, 97u, 300u, 1500u}) {
    for (const bool with_inf : {false, true}) {
      const std::vector<double> high = awkward(rng, n, with_inf);
      std::vector<double> low = awkward(rng, n, with_inf);
      std::vector<double> clean_low = low;
      for (double& v : clean_low) v = std::isnan(v) ? -2.5 : v;
      // A NaN of another sign and payload must still come out as the quiet NaN.
      if (n > 5) low[5] = -std::numeric_limits<double>::quiet_NaN();
      for (std::size_t w : {1u, 2u, 3u, 5u, 13u, 14u, 40u, 97u, 300u, 301u, 600u}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " inf " << with_inf << " w " << w);
        expect_fused_same(high, low, w);
        expect_fused_same(high, clean_low, w);       // NaN in one series only
        expect_fused_same(clean_low, clean_low, w);  // no NaN: the unchecked walk
        expect_fused_same(low, low, w);              // one series as both
      }
    }
  }
  // Different lengths: the shorter one decides.
  const std::vector<double> a{3.0, 1.0, 4.0, 1.0, 5.0}, b{2.0, 7.0, 1.0};
  expect_fused_same(a, b, 2);
  expect_fused_same(b, a, 3);
}

TEST(KernelsExact, FusedExtremesKeepTheLaterZero) {
  const std::vector<double> x{0.0, -0.0, 0.0, -0.0, -0.0, 0.0, -1.0, 0.0};
  const std::vector<double> y{-0.0, 0.0, 1.0, 0.0, -0.0, -0.0, 0.0, 2.0};
  for (std::size_t w = 1; w <= x.size(); ++w) {
    SCOPED_TRACE(testing::Message() << "w " << w);
    expect_fused_same(x, y, w);
    expect_fused_same(y, x, w);
  }
}

TEST(KernelsExact, FusedPositionsOnAwkwardData) {
  std::mt19937_64 rng(20240903);
  for (const std::size_t n : {1u, 2u, 7u, 40u, 97u, 700u}) {
    for (const bool with_inf : {false, true}) {
      const std::vector<double> high = awkward(rng, n, with_inf);
      const std::vector<double> low = awkward(rng, n, with_inf);
      std::vector<double> clean_high = high, clean_low = low;
      for (double& v : clean_high) v = std::isnan(v) ? 0.5 : v;
      for (double& v : clean_low) v = std::isnan(v) ? -2.5 : v;
      for (std::size_t w :
           {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 97u, 300u}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " inf " << with_inf << " w " << w);
        expect_positions_same(high, low, w);
        expect_positions_same(clean_high, low, w);  // NaN in one series only
        expect_positions_same(clean_high, clean_low, w);
        expect_positions_same(clean_low, clean_low, w);  // one series as both
      }
    }
  }
  const std::vector<double> a{3.0, 1.0, 4.0, 1.0, 5.0}, b{2.0, 7.0, 1.0};
  expect_positions_same(a, b, 2);
  expect_positions_same(b, a, 3);
}

}  // namespace

namespace {

// The anchored VWAP by its definition: every period (told apart by the bits of its group value)
// keeps its own sums in a table, whatever the order in which periods come.
Series reference_vwap(const std::vector<double>& h, const std::vector<double>& l,
                      const std::vector<double>& c, const std::vector<double>& v,
                      const std::vector<double>& g) {
  struct Sums {
    double pv = 0.0, vol = 0.0;
  };
  std::map<std::uint64_t, Sums> sums;
  Series out(c.size(), NaN);
  for (std::size_t t = 0; t < c.size(); ++t) {
    if (std::isnan(g[t])) continue;
    Sums& s = sums[bits(g[t])];
    const double pv = ((h[t] + l[t]) + c[t]) / 3.0 * v[t];
    double a = NaN, b = NaN;
    if (!std::isnan(pv)) a = s.pv = s.pv + pv;
    if (!std::isnan(v[t])) b = s.vol = s.vol + v[t];
    out[t] = a / b;
  }
  return out;
}

TEST(KernelsExact, VwapOverPeriodsInAnyOrder) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> price(9000.0, 11000.0);
  const std::size_t n = 240;
  std::vector<double> h(n), l(n), c(n), v(n);
  for (std::size_t t = 0; t < n; ++t) {
    l[t] = price(rng);
    h[t] = l[t] + 50.0 * static_cast<double>(t % 4);
    c[t] = (h[t] + l[t]) / 2.0;
    v[t] = t % 17 == 3 ? NaN : 100.0 * static_cast<double>(1 + t % 13);
  }
  std::vector<std::vector<double>> groups;
  std::vector<double> g(n);
  for (std::size_t t = 0; t < n; ++t) g[t] = std::floor(static_cast<double>(t) / 5.0);  // ascending
  groups.push_back(g);
  for (std::size_t t = 0; t < n; ++t) g[t] = static_cast<double>(t % 7);  // periods come back
  groups.push_back(g);
  for (std::size_t t = 0; t < n; ++t) g[t] = std::floor(static_cast<double>(n - t) / 4.0);  // descending
  groups.push_back(g);
  for (std::size_t t = 0; t < n; ++t) g[t] = (t / 3) % 2 == 0 ? 0.0 : -0.0;  // equal values, two keys
  groups.push_back(g);
  for (std::size_t t = 0; t < n; ++t) g[t] = t % 9 == 0 ? NaN : std::floor(static_cast<double>(t) / 6.0);
  groups.push_back(g);
  for (std::size_t t = 0; t < n; ++t) g[t] = t < 100 ? -Inf : t < 200 ? 1.0 : Inf;
  groups.push_back(g);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "groups " << k);
    kd::ta::TaInputs in;
    in.high = h;
    in.low = l;
    in.close = c;
    in.volume = v;
    in.group = groups[k];
    const kd::ta::TaResult r = test_helpers::result_of("vwap", in);
    ASSERT_EQ(r.columns.size(), 1u);
    expect_same_bits(std::get<kd::FloatValues>(r.columns[0].values), reference_vwap(h, l, c, v, groups[k]));
  }
}

}  // namespace
