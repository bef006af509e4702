// Statement periods and template codes: the vocabulary the ratio engine's inputs are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace kd::fa {

// Signed 32-bit arithmetic that wraps in two's complement, as day and year counts do here; the
// built-in operators would make an overflow undefined behaviour.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_sub(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_mul(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

enum class PeriodForm : std::uint8_t {
  Year = 0,     // a fiscal-year row
  Quarter = 1,  // a quarter of the year
  Annual = 2,   // the year as looked up in the annual table (built by the evaluator only)
};

struct PeriodKey {
  std::int32_t year = 0;
  PeriodForm form = PeriodForm::Year;
  std::uint8_t quarter = 0;  // 1..4 for a quarter, else 0

  static PeriodKey of_year(std::int32_t y) { return {y, PeriodForm::Year, 0}; }
  static PeriodKey of_quarter(std::int32_t y, std::uint8_t q) { return {y, PeriodForm::Quarter, q}; }
  static PeriodKey of_annual(std::int32_t y) { return {y, PeriodForm::Annual, 0}; }

  friend bool operator==(const PeriodKey&, const PeriodKey&) = default;
  // By year, then the year alone before its quarters, then by quarter.
  friend bool operator<(const PeriodKey& a, const PeriodKey& b) noexcept {
    if (a.year != b.year) return a.year < b.year;
    if (a.form != b.form) return a.form < b.form;
    return a.quarter < b.quarter;
  }
};

struct PeriodKeyHash {
  std::size_t operator()(const PeriodKey& k) const noexcept {
    const std::uint64_t bits = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.year)) << 16) |
                               (static_cast<std::uint64_t>(k.form) << 8) | k.quarter;
    return std::hash<std::uint64_t>{}(bits);
  }
};

// "2023-Q4" for a quarter, "2023" otherwise.
std::string period_text(const PeriodKey& k);

// The label after trimming white space: a year, or a year, "-Q" and a quarter 1..4.
std::optional<PeriodKey> parse_period(std::string_view label);

// Day number (days since 1970-01-01) of the period's last day.
std::int32_t period_end_day(const PeriodKey& k) noexcept;

// Day number of a civil date in the proleptic Gregorian calendar, month 1..12 and day 1..31,
// computed in wrapping signed 32-bit arithmetic.
std::int32_t days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day) noexcept;

enum class Template : std::uint8_t { DN = 0, TCTD = 1, CTCK = 2, DNPNT = 3, None = 255 };

// "DN", "TCTD", "CTCK", "DNPNT"; "" for None.
std::string_view template_text(Template t) noexcept;

// A code or an alias, after trimming white space and lower-casing ASCII letters; None otherwise.
Template parse_template(std::string_view text);

// Removes Unicode White_Space characters at both ends of UTF-8 text (common/text.hpp).
using kd::trim_white_space;

}  // namespace kd::fa

template <>
struct std::hash<kd::fa::PeriodKey> : kd::fa::PeriodKeyHash {};
