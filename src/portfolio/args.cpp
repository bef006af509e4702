/*
 * Provides the shared argument readers, JSON writers and calendar-month arithmetic for the
 * portfolio functions. Each reader first finds its key with arg_value, which treats JSON null the
 * same as an absent key, and then checks the value through read_number or read_numbers. The arg_*
 * variants differ only in what happens when the key is absent: a missing-argument error, a
 * fallback value, or an empty optional. Errors about the kind of JSON value come from
 * invalid_parameter_error, and errors about elements, shapes or order come from input_data_error.
 * add_months works through a 128-bit civil date and saturates its result.
 */
#include "portfolio/args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/numtext.hpp"

namespace kd::portfolio {

namespace {

// "`name`": every reader names its argument this way in its messages.
std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

DavivError missing_argument(std::string_view name) {
  return invalid_parameter_error("thiếu tham số " + quoted(name));
}

}  // namespace

DavivError invalid_parameter_error(std::string message) {
  return DavivError::invalid_parameter(std::move(message));
}

DavivError input_data_error(std::string message) { return DavivError::input_data(std::move(message)); }

// --- readers -------------------------------------------------------------------------------------

const Json* arg_value(const Json& args, std::string_view name) {
  // When args is not an object, every arg_* reader behaves as if the key were absent.
  if (!args.is_object()) return nullptr;
  // Scans the keys linearly. A key that holds JSON null returns nullptr, so a null argument takes
  // the same path as a missing one, including any fallback.
  for (const auto& [key, value] : args.items()) {
    if (key == name) return value.is_null() ? nullptr : &value;
  }
  return nullptr;
}

Result<double> read_number(const Json& value, std::string_view name) {
  // Booleans, strings and arrays fail here. A literal too large for a double reaches the next
  // check as an infinity and gets the finiteness message.
  if (!value.is_number()) return invalid_parameter_error(quoted(name) + " phải là số");
  const double v = value.get<double>();
  if (!std::isfinite(v)) return invalid_parameter_error(quoted(name) + " phải là số hữu hạn");
  return v;
}

Result<std::vector<double>> read_numbers(const Json& value, std::string_view name) {
  if (!value.is_array()) return invalid_parameter_error(quoted(name) + " phải là mảng số");
  std::vector<double> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    // A non-number element becomes NaN, so strings, nulls and nested arrays fail the same
    // finiteness check as NaN and the infinities. They give one input-data error, whereas a
    // non-array value is an invalid-parameter error.
    const double v = element.is_number() ? element.get<double>() : std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(v)) {
      return input_data_error(quoted(name) + " có phần tử không phải số hữu hạn (NaN, rỗng)");
    }
    out.push_back(v);
  }
  return out;
}

Result<std::vector<double>> arg_numbers(const Json& args, std::string_view name) {
  const Json* value = arg_value(args, name);
  if (value == nullptr) return missing_argument(name);
  return read_numbers(*value, name);
}

Result<Matrix> arg_matrix(const Json& args, std::string_view name) {
  const Json* value = arg_value(args, name);
  if (value == nullptr) return missing_argument(name);
  if (!value->is_array()) return invalid_parameter_error(quoted(name) + " phải là ma trận (mảng các hàng)");
  Matrix rows;
  rows.reserve(value->size());
  for (const Json& element : *value) {
    // Each row is read under the matrix's own name, so a row that is not an array is reported
    // against the matrix.
    Result<std::vector<double>> row = read_numbers(element, name);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(row).value());
  }
  // An empty outer array passes as an empty matrix. Otherwise every row must match the first row's
  // width, and width 0 always fails: [[1,2],[3]] fails at the second row and [[]] at the first.
  // Callers may therefore check only the first row's width.
  if (!rows.empty()) {
    const std::size_t width = rows.front().size();
    for (const std::vector<double>& row : rows) {
      if (width == 0 || row.size() != width) {
        return input_data_error("các hàng của " + quoted(name) + " phải cùng độ dài, khác rỗng");
      }
    }
  }
  return rows;
}

Result<double> arg_number(const Json& args, std::string_view name) {
  const Json* value = arg_value(args, name);
  if (value == nullptr) return missing_argument(name);
  return read_number(*value, name);
}

Result<double> arg_number_or(const Json& args, std::string_view name, double fallback) {
  const Json* value = arg_value(args, name);
  // The fallback applies only when the key is absent or null. A present but invalid value is still
  // an error.
  if (value == nullptr) return fallback;
  return read_number(*value, name);
}

Result<std::optional<double>> arg_optional_number(const Json& args, std::string_view name) {
  const Json* value = arg_value(args, name);
  if (value == nullptr) return std::optional<double>();
  Result<double> v = read_number(*value, name);
  if (!v) return std::move(v).error();
  return std::optional<double>(*v);
}

Result<std::vector<double>> arg_numbers_of_len(const Json& args, std::string_view name, std::size_t n,
                                               double fill) {
  const Json* value = arg_value(args, name);
  // When the argument is absent, no length check is needed because the fill vector is built with
  // exactly n elements.
  if (value == nullptr) return std::vector<double>(n, fill);
  Result<std::vector<double>> values = read_numbers(*value, name);
  if (!values) return values;
  // For example, 3 elements where n is 4 gives a message that states both counts.
  if (values->size() != n) {
    return input_data_error(quoted(name) + " có " + uint_text(values->size()) + " phần tử, cần " +
                            uint_text(n));
  }
  return values;
}

Result<std::vector<DayNumber>> arg_dates(const Json& args, std::string_view name) {
  Result<std::vector<double>> values = arg_numbers(args, name);
  if (!values) return std::move(values).error();
  std::vector<DayNumber> days;
  days.reserve(values->size());
  for (double v : *values) {
    // Days are compared after rounding, so 0.6 followed by 1.4 fails as a duplicate, because both
    // round to 1.
    const DayNumber day = to_day_number(v);
    if (!days.empty() && day <= days.back()) {
      return input_data_error(quoted(name) + " phải tăng dần, không trùng ngày");
    }
    days.push_back(day);
  }
  return days;
}

Result<std::string> arg_string_or(const Json& args, std::string_view name, std::string_view fallback) {
  const Json* value = arg_value(args, name);
  if (value == nullptr) return std::string(fallback);
  // Only JSON strings pass. Numbers are not converted to text.
  if (!value->is_string()) return invalid_parameter_error(quoted(name) + " phải là chuỗi");
  return value->get<std::string>();
}

Result<const Json*> arg_trades(const Json& args) {
  constexpr std::string_view kName = "trades";
  const Json* value = arg_value(args, kName);
  if (value == nullptr) return missing_argument(kName);
  // Only presence and non-null are checked here; the shape of the value is left to the caller.
  return value;
}

DayNumber to_day_number(double value) noexcept {
  // 2^63 is exact in a double; every double below it (and at or above -2^63) converts without
  // overflow once rounded.
  constexpr double kTwo63 = 9223372036854775808.0;
  // NaN maps to 0. The infinities need no case of their own, since +inf and -inf fall into the two
  // saturating comparisons below.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= kTwo63) return std::numeric_limits<DayNumber>::max();
  if (r < -kTwo63) return std::numeric_limits<DayNumber>::min();
  return static_cast<DayNumber>(r);
}

double days_between(DayNumber from, DayNumber to) noexcept {
  // In unsigned arithmetic the difference of the larger and the smaller day is exact.
  const auto f = static_cast<std::uint64_t>(from);
  const auto t = static_cast<std::uint64_t>(to);
  // For example, from = min and to = max gives t - f = 2^64 - 1 in unsigned arithmetic, about
  // 1.8e19 as a double, where a signed subtraction would overflow.
  return to >= from ? static_cast<double>(t - f) : -static_cast<double>(f - t);
}

// --- writers -------------------------------------------------------------------------------------

Json json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json json_number_or(std::optional<double> value, Json fallback) {
  // A present optional is written through json_number, so a present NaN becomes null rather than
  // the fallback.
  return value ? json_number(*value) : std::move(fallback);
}

Json json_numbers(std::span<const double> values) {
  Json out = Json::array();
  for (double v : values) out.push_back(json_number(v));
  return out;
}

Json json_rows(const Matrix& rows) {
  Json out = Json::array();
  for (const std::vector<double>& row : rows) out.push_back(json_numbers(row));
  return out;
}

// --- month arithmetic ----------------------------------------------------------------------------

namespace {

// Wide enough that no step below can overflow for any DayNumber and any month count: years reach
// about 8e17 and days about 3e20, far inside 127 bits.
using Wide = __int128;

Wide floor_div(Wide a, Wide b) {
  const Wide q = a / b;
  // Division truncates toward zero, so the quotient is lowered when there is a remainder and the
  // signs differ. For example, floor_div(-1, 12) gives q = 0 and remainder -1, and returns -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  Wide year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras of 146097 days
// whose years begin on 1 March (so the leap day is the last day of an era's year).
CivilDate civil_from_days(Wide days) {
  const Wide z = days + 719468;  // days since 0000-03-01
  const Wide era = floor_div(z, 146097);
  const Wide doe = z - era * 146097;                                       // [0, 146096]
  const Wide yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Months count from March = 0. For example, doy 306 gives mp = (1530 + 2) / 153 = 10, so month 1
  // and day 306 - 306 + 1 = 1.
  const Wide mp = (5 * doy + 2) / 153;                                     // March = 0
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began in the previous calendar year,
  // hence the +1.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

Wide days_from_civil(Wide year, int month, int day) {
  // This is the inverse of civil_from_days: January and February are counted in the previous
  // March-based year.
  const Wide y = year - (month <= 2 ? 1 : 0);
  const Wide era = floor_div(y, 400);
  const Wide yoe = y - era * 400;                                                  // [0, 399]
  const Wide doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
  return era * 146097 + doe - 719468;
}

bool is_leap(Wide year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(Wide year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12. add_months guarantees this, since the month it derives from floor_div
  // always falls in 1..12.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

DayNumber add_months(DayNumber day, std::int64_t months) noexcept {
  const CivilDate date = civil_from_days(day);
  // Counts months from year 0, so the shift is a single addition. 128-bit arithmetic keeps even
  // extreme day numbers and month counts exact.
  const Wide count = date.year * 12 + (date.month - 1) + months;
  // floor_div keeps the month in range for negative counts: a count of -1 gives year -1 and month
  // 12.
  const Wide year = floor_div(count, 12);
  const int month = static_cast<int>(count - year * 12) + 1;
  // The day is clamped to the target month. For example, day 31 moved into a 30-day month becomes
  // 30, and into a non-leap February becomes 28.
  const int dom = std::min(date.day, month_length(year, month));
  const Wide result = days_from_civil(year, month, dom);
  // Only the final day number can leave DayNumber's range; all the intermediate values fit in
  // Wide.
  if (result > std::numeric_limits<DayNumber>::max()) return std::numeric_limits<DayNumber>::max();
  if (result < std::numeric_limits<DayNumber>::min()) return std::numeric_limits<DayNumber>::min();
  return static_cast<DayNumber>(result);
}

}  // namespace kd::portfolio
