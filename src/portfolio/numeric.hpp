// The vector and matrix types of the portfolio engine and the arithmetic its groups share. The
// order of every operation is part of the results: sums run over ascending indices with one
// accumulator, and powers multiply in a fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kd::portfolio {

using Vector = std::vector<double>;
// A list of rows. A matrix read from the arguments has rows of one common, non-zero length; where
// a row and a vector meet in a product, the product runs over the shorter.
using Matrix = std::vector<Vector>;

// Σ values_i in index order from -0.0, the identity of addition: the first term is kept exactly
// (a lone -0.0 stays -0.0) and an empty sum is -0.0.
inline double sum(std::span<const double> values) noexcept {
  double s = -0.0;
  for (double v : values) s += v;
  return s;
}

// b^t by square-and-multiply over the bits of t: the result starts from b for an odd t and from 1
// otherwise, then b is squared at each halving of t and multiplied in at every set bit.
inline double int_power(double b, std::uint64_t t) noexcept {
  double result = (t & 1U) != 0 ? b : 1.0;
  double square = b;
  for (t >>= 1; t != 0; t >>= 1) {
    square = square * square;
    if ((t & 1U) != 0) result = result * square;
  }
  return result;
}

}  // namespace kd::portfolio
