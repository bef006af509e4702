// Text forms of float64 values. Digits always come from std::to_chars (shortest round-trip);
// the layouts are ours and live only here.
#pragma once

#include <cstdint>
#include <string>

namespace kd {

// Shortest decimal digits d1..dL and exponent E with |x| = d1.d2...dL x 10^E (zero: "0", E = 0).
// Only meaningful for finite x.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
  bool negative = false;  // sign bit set, negative zero included
};
ShortestDigits shortest_digits(double x);

// Python's repr of a float: "2.0", "0.0001", "1e-05", "1e+16", "-0.0", "nan", "inf".
std::string float_repr(double x);

// Shortest form that reads back as the same float64, never with an exponent and without a
// needless fraction: 2 -> "2", 0.1 -> "0.1", -0.0 -> "-0", 1e20 -> "100000000000000000000".
// Non-finite values give "NaN", "inf" or "-inf".
std::string plain_number(double x);

// A decimal integer.
std::string int_text(std::int64_t v);
std::string uint_text(std::uint64_t v);

}  // namespace kd
