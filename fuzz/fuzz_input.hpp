// Turning a fuzzer's bytes into engine inputs: numbers drawn mostly from the values where code
// breaks (zero, signed zeros, NaN, infinities, the ends of the integer and float ranges, values
// next to the number of rows) and sometimes from anywhere.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kd::fuzz {

inline double edge_double(FuzzedDataProvider& in) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  static constexpr double kEdges[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      2.0,
                                      0.95,
                                      0.07,
                                      100.0,
                                      25000.0,
                                      1e-300,
                                      -1e-300,
                                      5e-324,
                                      1e300,
                                      -1e300,
                                      std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::max(),
                                      inf,
                                      -inf,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::quiet_NaN(),
                                      9007199254740993.0,
                                      1e16,
                                      0.1,
                                      -0.1,
                                      1e-5};
  if (in.ConsumeBool()) return in.PickValueInArray(kEdges);
  return in.ConsumeFloatingPoint<double>();
}

// An integer near the edges of a count: small values, values around the row count n, and the
// values whose sums or doubles overflow 64 bits.
inline std::int64_t edge_int(FuzzedDataProvider& in, std::size_t n) {
  const auto sn = static_cast<std::int64_t>(n);
  const std::int64_t edges[] = {0,
                                1,
                                2,
                                3,
                                -1,
                                sn - 1,
                                sn,
                                sn + 1,
                                sn / 2,
                                sn / 3,
                                std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max() / 2,
                                std::numeric_limits<std::int64_t>::max() / 2 + 1,
                                std::numeric_limits<std::int64_t>::max() / 3 + 1,
                                std::int64_t{1} << 32,
                                (std::int64_t{1} << 32) - 1,
                                std::int64_t{1} << 31,
                                std::int64_t{1} << 62};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
      return in.PickValueInArray(edges);
    case 2:
      return in.ConsumeIntegralInRange<std::int64_t>(-2, 80);
    default:
      return in.ConsumeIntegral<std::int64_t>();
  }
}

// A series of n values: one of a few shapes (all NaN, all one value, a walk) or values drawn
// one by one.
inline std::vector<double> series(FuzzedDataProvider& in, std::size_t n) {
  std::vector<double> out(n);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const double v = edge_double(in);
      for (double& x : out) x = v;
      break;
    }
    case 1: {
      double price = 100.0;
      for (double& x : out) {
        price += in.ConsumeIntegralInRange<int>(-5, 5);
        x = price;
      }
      break;
    }
    default:
      for (double& x : out) x = edge_double(in);
  }
  return out;
}

inline std::size_t row_count(FuzzedDataProvider& in) {
  // Mostly short columns, where the windows and warm-up rules meet their edges.
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 8)
                          : in.ConsumeIntegralInRange<std::size_t>(0, 300);
}

}  // namespace kd::fuzz
