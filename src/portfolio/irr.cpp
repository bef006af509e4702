#include "portfolio/irr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "portfolio/numeric.hpp"

namespace kd::portfolio {

namespace irr_grid {

double point(int k) noexcept {
  // Computed as written, so that every grid value is reproducible; the last one is pinned to 5
  // whatever the arithmetic gives.
  constexpr double kSpan = 10.0;
  constexpr double kLow = -5.0;
  if (k == kLast) return 5.0;
  return (static_cast<double>(k) * kSpan) / static_cast<double>(kLast) + kLow;
}

double base(double x) noexcept { return (std::exp(x) + (-1.0)) + 1.0; }

}  // namespace irr_grid

namespace {

using irr_grid::kLast;

// Halvings of one bracket at most; a grid step of 1/200 reaches the resolution of a double in
// about 50.
constexpr int kMaxBisections = 200;

// A net present value of NaN (an overflow meeting an overflow of the other sign, where powers of
// the base leave the range of a double) has no sign: it neither brackets a root nor matches the
// sign of a bracket's low end.
enum class Sign { kNone, kPositive, kNegative };

Sign sign_of(double v) noexcept {
  if (std::isnan(v)) return Sign::kNone;
  return std::signbit(v) ? Sign::kNegative : Sign::kPositive;
}

bool changes_sign(double a, double b) noexcept {
  const Sign sa = sign_of(a);
  const Sign sb = sign_of(b);
  return sa != Sign::kNone && sb != Sign::kNone && sa != sb;
}

// A grid interval holding a root, with the sign of the net present value at its low end; a grid
// point where the value is exactly zero is an interval of no width.
struct Bracket {
  double lo;
  double hi;
  Sign low_sign;
};

template <class Npv>
double bisect(const Npv& npv, Bracket bracket) {
  double lo = bracket.lo;
  double hi = bracket.hi;
  for (int i = 0; i < kMaxBisections; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (lo >= mid || mid >= hi) break;  // the interval cannot shrink any further
    const Sign s = sign_of(npv(mid));
    if (s != Sign::kNone && s == bracket.low_sign) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::exp((lo + hi) * 0.5) - 1.0;
}

// 100 x rate with four decimals and a percent sign: 0.1 is "10.0000%".
std::string percent_text(double rate) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, 100.0 * rate, std::chars_format::fixed, 4);
  if (ec != std::errc()) return "NaN%";  // out of reach: rates lie between -1 and e^5 - 1
  return std::string(buf, end) + '%';
}

template <class Npv>
Result<double> find_rate(std::span<const double> flows, const Npv& npv) {
  const bool has_negative = std::any_of(flows.begin(), flows.end(), [](double f) { return f < 0.0; });
  if (!has_negative || std::none_of(flows.begin(), flows.end(), [](double f) { return f > 0.0; })) {
    return input_data_error("dòng tiền cần có cả dòng âm (bỏ tiền) và dòng dương (nhận về)");
  }

  std::vector<double> xs(kLast + 1);
  std::vector<double> values(kLast + 1);
  for (int k = 0; k <= kLast; ++k) {
    xs[k] = irr_grid::point(k);
    values[k] = npv(xs[k]);
  }

  std::vector<Bracket> brackets;
  for (int k = 0; k < kLast; ++k) {
    if (values[k] == 0.0) {
      brackets.push_back({xs[k], xs[k], sign_of(values[k])});
    } else if (values[k + 1] != 0.0 && changes_sign(values[k], values[k + 1])) {
      brackets.push_back({xs[k], xs[k + 1], sign_of(values[k])});
    }
  }
  if (values[kLast] == 0.0) brackets.push_back({xs[kLast], xs[kLast], sign_of(values[kLast])});

  if (brackets.empty()) {
    return input_data_error(
        "không có lợi suất làm NPV bằng 0 (kiểm tra dấu dòng tiền: bỏ tiền âm, nhận về dương)");
  }
  if (brackets.size() == 1) return bisect(npv, brackets.front());

  std::string list;
  for (const Bracket& bracket : brackets) {
    if (!list.empty()) list += ", ";
    list += percent_text(bisect(npv, bracket));
  }
  return input_data_error("dòng tiền có nhiều IRR: " + list + "; MWR không xác định duy nhất");
}

}  // namespace

Result<double> irr_solve(std::span<const double> flows) {
  const auto npv = [flows](double x) {
    const double b = irr_grid::base(x);
    double sum = 0.0;
    for (std::size_t t = 0; t < flows.size(); ++t) sum += flows[t] / int_power(b, t);
    return sum;
  };
  return find_rate(flows, npv);
}

Result<double> xirr_solve(std::span<const DayNumber> days, std::span<const double> flows) {
  const std::size_t n = std::min(days.size(), flows.size());
  flows = flows.first(n);
  // Years from the reference date, Actual/365.
  constexpr double kDaysPerYear = 365.0;
  std::vector<double> years(n);
  for (std::size_t i = 0; i < n; ++i) years[i] = days_between(days[0], days[i]) / kDaysPerYear;
  const auto npv = [flows, &years](double x) {
    const double b = irr_grid::base(x);
    double sum = 0.0;
    for (std::size_t i = 0; i < flows.size(); ++i) sum += flows[i] / std::pow(b, years[i]);
    return sum;
  };
  return find_rate(flows, npv);
}

}  // namespace kd::portfolio
