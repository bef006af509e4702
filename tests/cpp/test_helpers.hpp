// Helpers the C++ tests share: special values, bit-for-bit comparison of series, a bar series to
// compute indicators over, and the single-series form of the fused walk of extreme positions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/engine.hpp"

namespace test_helpers {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

inline std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Same values bit for bit, signed zeros told apart. A NaN that arithmetic produced (inf - inf) may
// carry either sign, so NaN cells are compared as NaN.
inline void expect_same_bits(std::span<const double> got, std::span<const double> want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": got " << got[i];
      continue;
    }
    EXPECT_EQ(bits(got[i]), bits(want[i])) << "at " << i << ": got " << got[i] << ", want " << want[i];
  }
}
inline void expect_same_bits(std::span<const double> got, const std::vector<double>& want) {
  expect_same_bits(got, std::span<const double>(want));
}

// The distance back to the window's largest (is_max) or smallest value, from the fused walk over
// one series given as both: the single-series form the kernel tests check against direct scans.
inline kd::kernels::Series arg_extreme(std::span<const double> x, std::size_t w, bool is_max) {
  kd::kernels::Series out(x.size(), 0.0);
  kd::kernels::rolling_arg_max_min(x, x, w, [&](std::size_t i, double since_high, double since_low) {
    out[i] = is_max ? since_high : since_low;
  });
  return out;
}

// Bars of every input column.
struct Ohlcv {
  std::vector<double> open, high, low, close, volume, group;

  // Every column present, borrowed for as long as the bars live.
  kd::ta::TaInputs inputs() const {
    kd::ta::TaInputs in;
    in.open = open;
    in.high = high;
    in.low = low;
    in.close = close;
    in.volume = volume;
    in.group = group;
    return in;
  }
};

// A random walk of n bars with a few NaN closes and repeated prices, so the NaN and tie paths
// take part; periods of five bars in `group`.
inline Ohlcv make_ohlcv(std::size_t n) {
  std::mt19937_64 rng(21);
  std::normal_distribution<double> step(0.0, 0.8);
  Ohlcv d;
  double c = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 11 != 0) c = std::max(1.0, c + step(rng));
    const double o = c + 0.3, h = c + 1.0, l = c - 1.0;
    d.open.push_back(o);
    d.high.push_back(h);
    d.low.push_back(l);
    d.close.push_back(i % 997 == 500 ? std::nan("") : c);
    d.volume.push_back(1000.0 + static_cast<double>((i * 37) % 500));
    d.group.push_back(std::floor(static_cast<double>(i) / 5.0));
  }
  return d;
}

// The result of a call that must give one, or a failed assertion naming what it gave instead.
inline kd::ta::TaResult result_of(std::string_view name, const kd::ta::TaInputs& in,
                                  const kd::ta::ParamMap& params = {}) {
  kd::ta::TaOutcome out = kd::ta::compute_indicator(name, in, params);
  if (const auto* err = std::get_if<kd::ta::TaError>(&out)) {
    ADD_FAILURE() << name << ": " << err->message;
    return {};
  }
  if (std::holds_alternative<kd::ta::NoResult>(out)) {
    ADD_FAILURE() << name << ": no result";
    return {};
  }
  return std::move(std::get<kd::ta::TaResult>(out));
}

}  // namespace test_helpers
