/*
 * Parses and prints period labels and template codes, and turns periods into day numbers. All
 * values are signed 32-bit, using wrapping arithmetic where a sum could overflow.
 */
#include "fa/periods.hpp"

#include <cstdint>
#include <limits>

namespace kd::fa {

namespace {

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Optional sign (only "+" unless `allow_minus`), then one or more ASCII digits and nothing else,
// within [lo, hi].
std::optional<std::int64_t> parse_int(std::string_view s, bool allow_minus, std::int64_t lo,
                                      std::int64_t hi) noexcept {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  // For a negative number the magnitude limit is -lo, held in 64 bits. With lo = INT32_MIN,
  // "-2147483648" passes and "2147483648" is refused. Leading zeros are accepted.
  const std::int64_t limit = negative ? -lo : hi;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > limit) return std::nullopt;  // checked every digit, so v never exceeds 10 * 2^32
  }
  return negative ? -v : v;
}

}  // namespace

std::string period_text(const PeriodKey& k) {
  std::string out = std::to_string(k.year);
  if (k.form == PeriodForm::Quarter) {
    out += "-Q";
    out += std::to_string(static_cast<unsigned>(k.quarter));
  }
  return out;
}

std::optional<PeriodKey> parse_period(std::string_view label) {
  const std::string_view s = trim_white_space(label);
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Only an upper-case "-Q" marks a quarter, and the first one found splits the label. "2023-Q4"
  // gives year 2023, quarter 4, and "-5-Q1" gives year -5, quarter 1.
  const std::size_t mark = s.find("-Q");
  if (mark == std::string_view::npos) {
    auto y = parse_int(s, true, kMin, kMax);
    if (!y) return std::nullopt;
    return PeriodKey::of_year(static_cast<std::int32_t>(*y));
  }
  // The quarter is read in 0..255 and then held to 1..4. A plus sign is accepted there, but a
  // minus is not.
  auto q = parse_int(s.substr(mark + 2), false, 0, 255);
  if (!q || *q < 1 || *q > 4) return std::nullopt;
  auto y = parse_int(s.substr(0, mark), true, kMin, kMax);
  if (!y) return std::nullopt;
  return PeriodKey::of_quarter(static_cast<std::int32_t>(*y), static_cast<std::uint8_t>(*q));
}

std::int32_t days_from_civil(std::int32_t y, std::int32_t m, std::int32_t d) noexcept {
  // Months counted from March so the leap day ends a year; 400-year eras of 146097 days.
  if (m <= 2) y = wrap_sub(y, 1);
  // This is floor division for negative years: y = -1 gives era -1, not 0.
  const std::int32_t era = (y >= 0 ? y : wrap_sub(y, 399)) / 400;
  const std::int32_t yoe = wrap_sub(y, wrap_mul(era, 400));
  const std::int32_t mp = m > 2 ? m - 3 : m + 9;
  const std::int32_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int32_t doe = wrap_add(wrap_sub(wrap_add(wrap_mul(yoe, 365), yoe / 4), yoe / 100), doy);
  // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  return wrap_sub(wrap_add(wrap_mul(era, 146097), doe), 719468);
}

std::int32_t period_end_day(const PeriodKey& k) noexcept {
  // Taking the first of the next month less one day avoids month lengths and leap years: 2024-Q1
  // ends the day before 2024-04-01. Every form other than Quarter, Annual included, ends on
  // December 31.
  const std::int32_t last_month =
      k.form == PeriodForm::Quarter ? 3 * static_cast<std::int32_t>(k.quarter) : 12;
  std::int32_t year = k.year;
  std::int32_t month = last_month + 1;
  if (month > 12) {
    month = 1;
    year = wrap_add(year, 1);
  }
  return wrap_sub(days_from_civil(year, month, 1), 1);
}

std::string_view template_text(Template t) noexcept {
  switch (t) {
    case Template::DN:
      return "DN";
    case Template::TCTD:
      return "TCTD";
    case Template::CTCK:
      return "CTCK";
    case Template::DNPNT:
      return "DNPNT";
    case Template::None:
      return "";
  }
  return "";
}

Template parse_template(std::string_view text) {
  // Only ASCII letters are lower-cased, so codes and aliases match in any ASCII case.
  std::string s(trim_white_space(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "dn" || s == "regular" || s == "generic") return Template::DN;
  if (s == "tctd" || s == "bank" || s == "banking") return Template::TCTD;
  if (s == "ctck" || s == "securities") return Template::CTCK;
  if (s == "dnpnt" || s == "insurance") return Template::DNPNT;
  return Template::None;
}

}  // namespace kd::fa
