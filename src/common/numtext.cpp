/*
 * Builds text forms of doubles from std::to_chars's shortest round-trip digits. shortest_digits
 * splits the scientific form into a digit string and an exponent. float_repr and plain_number
 * handle NaN and infinities themselves, then lay those digits out: float_repr switches to exponent
 * form outside 1e-4 to below 1e16, and plain_number is always positional.
 */
#include "common/numtext.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace kd {

ShortestDigits shortest_digits(double x) {
  ShortestDigits out;
  out.negative = std::signbit(x);
  if (x == 0.0) {
    out.digits = "0";
    return out;
  }
  // Scientific shortest form: "d.ddde±XX".
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  // The scientific form always has an "e"; the loop drops the point, so 1.25e-07 gives digits
  // "125" and exponent -7.
  std::size_t e = s.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.digits.push_back(s[i]);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  out.exponent = exp;
  return out;
}

namespace {

// Positional layout of the digits, without the sign: "0.00ddd", "dd.ddd" or "ddd00" (+ ".0").
std::string fixed_layout(const ShortestDigits& d, bool whole_fraction) {
  const int E = d.exponent;
  const int L = static_cast<int>(d.digits.size());
  std::string out;
  // Digits "125" with E = -3 give "0.00125": -E-1 = 2 zeros after the point.
  if (E < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-E - 1), '0');
    out += d.digits;
  } else if (E + 1 < L) {
    out.append(d.digits, 0, static_cast<std::size_t>(E + 1));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(E + 1), std::string::npos);
  } else {
    // Digits "12" with E = 3 give "1200", and "1200.0" when whole_fraction is set.
    out += d.digits;
    out.append(static_cast<std::size_t>(E + 1 - L), '0');
    if (whole_fraction) out += ".0";
  }
  return out;
}

}  // namespace

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  ShortestDigits d = shortest_digits(x);
  const int E = d.exponent;
  const int L = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  // The same thresholds as Python's repr: 0.0001 (E = -4) stays fixed, 1e-05 does not.
  if (E < -4 || E > 15) {
    out += d.digits[0];
    if (L > 1) {
      out += '.';
      out.append(d.digits, 1, std::string::npos);
    }
    out += 'e';
    out += E >= 0 ? '+' : '-';
    int a = std::abs(E);
    // The exponent has at least two digits: E = 16 gives "e+16", E = -5 gives "e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else {
    out += fixed_layout(d, /*whole_fraction=*/true);
  }
  return out;
}

std::string plain_number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  ShortestDigits d = shortest_digits(x);
  return (d.negative ? "-" : "") + fixed_layout(d, /*whole_fraction=*/false);
}

std::string int_text(std::int64_t v) { return std::to_string(v); }
std::string uint_text(std::uint64_t v) { return std::to_string(v); }

}  // namespace kd
