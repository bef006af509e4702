// The portfolio argument readers and writers, month arithmetic, the argument text reader and the
// table's lookups and defaults, piece by piece: cases that a call from Python reaches only through
// a whole function, or not at all.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "portfolio/args.hpp"
#include "portfolio/table.hpp"

namespace {

using kd::portfolio::DayNumber;
using kd::portfolio::Json;
namespace pf = kd::portfolio;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr DayNumber kMaxDay = std::numeric_limits<DayNumber>::max();
constexpr DayNumber kMinDay = std::numeric_limits<DayNumber>::min();
// kInvalid is the code the cases expect for an argument that is absent, null or of the wrong JSON
// kind; kInputData is the code for elements that are not finite numbers, wrong lengths and dates
// out of order.
constexpr const char* kInvalid = "DAVIV_INVALID_PARAMETER";
constexpr const char* kInputData = "DAVIV_INPUT_DATA";

// An args object from JSON text (overflowing literals read as infinities).
Json args(const std::string& text) {
  // parse_args_text is used instead of a plain JSON parse so that literals such as 1e400 arrive as
  // infinities. On a parse failure the expectation is recorded and an empty object is returned, so
  // the case goes on and its reader then reports the argument as missing.
  kd::Result<Json> parsed = pf::parse_args_text(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? *parsed : Json::object();
}

template <class T>
void expect_error(const kd::Result<T>& got, const char* code, const std::string& message, const std::string& ctx) {
  ASSERT_FALSE(got.ok()) << ctx;
  EXPECT_EQ(got.error().code, code) << ctx;
  EXPECT_EQ(got.error().message, message) << ctx;
}

// --- list and matrix readers ---------------------------------------------------------------------

struct ListCase {
  const char* text;  // the args object
  // A null code means the read must succeed and yield `values`; otherwise `code` and `message` are
  // the exact error expected.
  const char* code;  // null: read
  const char* message;
  std::vector<double> values;
};

TEST(PortfolioReaders, Numbers) {
  // The large integer literals have no exact double, so each must read as the nearest double. Null
  // and absent are treated alike as missing, and any non-array is a kind error. Every bad element,
  // including ±1e400 once it has become an infinity, shares one kInputData message.
  const ListCase cases[] = {
      {R"({"x": []})", nullptr, nullptr, {}},
      {R"({"x": [1, -0.5, 18446744073709551615, -9223372036854775808]})", nullptr, nullptr,
       {1.0, -0.5, 18446744073709551615.0, -9223372036854775808.0}},
      {R"({})", kInvalid, "thiếu tham số `x`", {}},
      {R"({"x": null})", kInvalid, "thiếu tham số `x`", {}},
      {R"({"x": 5})", kInvalid, "`x` phải là mảng số", {}},
      {R"({"x": "1,2"})", kInvalid, "`x` phải là mảng số", {}},
      {R"({"x": {"a": 1}})", kInvalid, "`x` phải là mảng số", {}},
      {R"({"x": [1, null]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
      {R"({"x": ["1"]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
      {R"({"x": [true]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
      {R"({"x": [[1]]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
      {R"({"x": [{}]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
      {R"({"x": [1, 1e400]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
      {R"({"x": [-1e400, 2]})", kInputData, "`x` có phần tử không phải số hữu hạn (NaN, rỗng)", {}},
  };
  for (const ListCase& c : cases) {
    // The same key "x" is read from every case, so a case changes only its JSON text.
    const auto got = pf::arg_numbers(args(c.text), "x");
    if (c.code != nullptr) {
      expect_error(got, c.code, c.message, c.text);
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.values) << c.text;
    }
  }
}

TEST(PortfolioReaders, NumbersOfLength) {
  // For arg_numbers_of_len, an absent or null key gives `len` copies of the default. A present
  // list must have exactly `len` elements, even when `len` is 0.
  const Json a = args(R"({"two": [1, 2], "three": [1, 2, 3], "bad": [1, null], "nil": null})");
  EXPECT_EQ(*pf::arg_numbers_of_len(a, "absent", 3, 0.25), (std::vector<double>{0.25, 0.25, 0.25}));
  EXPECT_EQ(*pf::arg_numbers_of_len(a, "nil", 2, -1.0), (std::vector<double>{-1.0, -1.0}));
  EXPECT_EQ(*pf::arg_numbers_of_len(a, "three", 3, 0.0), (std::vector<double>{1.0, 2.0, 3.0}));
  expect_error(pf::arg_numbers_of_len(a, "two", 3, 0.0), kInputData, "`two` có 2 phần tử, cần 3", "two");
  expect_error(pf::arg_numbers_of_len(a, "three", 0, 0.0), kInputData, "`three` có 3 phần tử, cần 0", "three");
  // The elements are judged before the length.
  expect_error(pf::arg_numbers_of_len(a, "bad", 5, 0.0), kInputData,
               "`bad` có phần tử không phải số hữu hạn (NaN, rỗng)", "bad");
}

struct MatrixCase {
  const char* text;
  const char* code;
  const char* message;
  // The row count expected on success; the loop checks only this, and the last check compares
  // contents.
  std::size_t rows;
};

TEST(PortfolioReaders, Matrix) {
  // The empty outer array is a valid matrix of zero rows, but a single empty row is refused. So is
  // any pair of rows with different lengths.
  const MatrixCase cases[] = {
      {R"({"m": []})", nullptr, nullptr, 0},
      {R"({"m": [[1, 2], [3, 4], [5, 6]]})", nullptr, nullptr, 3},
      {R"({"m": [[7]]})", nullptr, nullptr, 1},
      {R"({})", kInvalid, "thiếu tham số `m`", 0},
      {R"({"m": null})", kInvalid, "thiếu tham số `m`", 0},
      {R"({"m": 1})", kInvalid, "`m` phải là ma trận (mảng các hàng)", 0},
      {R"({"m": {"0": [1]}})", kInvalid, "`m` phải là ma trận (mảng các hàng)", 0},
      {R"({"m": [[]]})", kInputData, "các hàng của `m` phải cùng độ dài, khác rỗng", 0},
      {R"({"m": [[], []]})", kInputData, "các hàng của `m` phải cùng độ dài, khác rỗng", 0},
      {R"({"m": [[1, 2], [3]]})", kInputData, "các hàng của `m` phải cùng độ dài, khác rỗng", 0},
      {R"({"m": [[1], [2, 3]]})", kInputData, "các hàng của `m` phải cùng độ dài, khác rỗng", 0},
      // Rows are read as lists under the matrix's name; the first failing row decides, and the
      // lengths are judged only once every row has been read.
      {R"({"m": [[1], 5]})", kInvalid, "`m` phải là mảng số", 0},
      {R"({"m": [[1, 2], [3], null]})", kInvalid, "`m` phải là mảng số", 0},
      {R"({"m": [[1, 2], [null], 5]})", kInputData, "`m` có phần tử không phải số hữu hạn (NaN, rỗng)", 0},
      {R"({"m": [[1, 2], [1e400, 1]]})", kInputData, "`m` có phần tử không phải số hữu hạn (NaN, rỗng)", 0},
  };
  for (const MatrixCase& c : cases) {
    const auto got = pf::arg_matrix(args(c.text), "m");
    if (c.code != nullptr) {
      expect_error(got, c.code, c.message, c.text);
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got->size(), c.rows) << c.text;
    }
  }
  // Matrix stores rows in order, so [[1,2],[3,4]] must come back as rows {1,2} then {3,4}.
  EXPECT_EQ(*pf::arg_matrix(args(R"({"m": [[1, 2], [3, 4]]})"), "m"),
            (pf::Matrix{{1.0, 2.0}, {3.0, 4.0}}));
}

// --- single values -------------------------------------------------------------------------------

TEST(PortfolioReaders, NumberFamily) {
  // "s" holds the text "0.1" and must not be coerced to a number. "big" reads as infinity, so it
  // fails the finiteness test with its own message rather than the kind test.
  const Json a = args(R"({"n": 3, "f": 0.1, "s": "0.1", "b": true, "big": 1e400, "z": null, "a": [1]})");
  EXPECT_EQ(*pf::arg_number(a, "n"), 3.0);
  EXPECT_EQ(*pf::arg_number(a, "f"), 0.1);
  expect_error(pf::arg_number(a, "missing"), kInvalid, "thiếu tham số `missing`", "missing");
  expect_error(pf::arg_number(a, "z"), kInvalid, "thiếu tham số `z`", "z");
  expect_error(pf::arg_number(a, "s"), kInvalid, "`s` phải là số", "s");
  expect_error(pf::arg_number(a, "b"), kInvalid, "`b` phải là số", "b");
  expect_error(pf::arg_number(a, "a"), kInvalid, "`a` phải là số", "a");
  expect_error(pf::arg_number(a, "big"), kInvalid, "`big` phải là số hữu hạn", "big");

  // arg_number_or falls back to the default only for absent or null. A present value of the wrong
  // kind, or an infinite one, is still an error.
  EXPECT_EQ(*pf::arg_number_or(a, "missing", 0.05), 0.05);
  EXPECT_EQ(*pf::arg_number_or(a, "z", 0.05), 0.05);
  EXPECT_EQ(*pf::arg_number_or(a, "n", 0.05), 3.0);
  expect_error(pf::arg_number_or(a, "s", 0.05), kInvalid, "`s` phải là số", "s or");
  expect_error(pf::arg_number_or(a, "big", 0.05), kInvalid, "`big` phải là số hữu hạn", "big or");

  // arg_optional_number gives nullopt for absent and null, and otherwise applies the same number
  // checks as arg_number.
  EXPECT_EQ(*pf::arg_optional_number(a, "missing"), std::nullopt);
  EXPECT_EQ(*pf::arg_optional_number(a, "z"), std::nullopt);
  EXPECT_EQ(*pf::arg_optional_number(a, "f"), std::optional<double>(0.1));
  expect_error(pf::arg_optional_number(a, "b"), kInvalid, "`b` phải là số", "b optional");
  expect_error(pf::arg_optional_number(a, "big"), kInvalid, "`big` phải là số hữu hạn", "big optional");
}

TEST(PortfolioReaders, StringsTradesAndValues) {
  // "e" is an empty string, which is a value and not an absence. "Kind" with a capital letter is
  // there to show that "kind" does not match it.
  const Json a = args(R"({"k": "harmonic", "e": "", "n": 1, "z": null, "trades": [{"date": 1}], "Kind": "x"})");
  EXPECT_EQ(*pf::arg_string_or(a, "k", "geometric"), "harmonic");
  EXPECT_EQ(*pf::arg_string_or(a, "e", "geometric"), "");
  EXPECT_EQ(*pf::arg_string_or(a, "z", "geometric"), "geometric");
  EXPECT_EQ(*pf::arg_string_or(a, "kind", "geometric"), "geometric");  // keys are case-sensitive
  expect_error(pf::arg_string_or(a, "n", "x"), kInvalid, "`n` phải là chuỗi", "n");

  const auto trades = pf::arg_trades(a);
  ASSERT_TRUE(trades.ok());
  // The pointer is compared with the address of the element inside `a`, so arg_trades must point
  // into the args object rather than at a copy.
  EXPECT_EQ(*trades, &a["trades"]);
  expect_error(pf::arg_trades(args(R"({"trades": null})")), kInvalid, "thiếu tham số `trades`", "trades");

  // arg_value gives null for a null value, for a key differing only in case, and for an args value
  // that is an array rather than an object.
  EXPECT_EQ(pf::arg_value(a, "z"), nullptr);
  EXPECT_EQ(pf::arg_value(a, "K"), nullptr);
  EXPECT_EQ(pf::arg_value(Json::array({1}), "0"), nullptr);
}

// --- dates ---------------------------------------------------------------------------------------

TEST(PortfolioReaders, DayNumbersRoundHalfAwayFromZeroAndSaturate) {
  // 2^63, which the cases treat as the first double past kMaxDay; every double at or beyond it
  // saturates.
  const double two63 = 9223372036854775808.0;
  // Rounding is half away from zero, so 2.5 gives 3 and -0.5 gives -1. 0.49999999999999994 is the
  // largest double below 0.5 and must give 0, where adding 0.5 and flooring would give 1.
  // nextafter(2^63, 0) is 2^63 - 1024, which is exactly representable, so it is kept. NaN maps to
  // 0.
  const struct {
    double in;
    DayNumber out;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.49999999999999994, 0},
      {-0.5, -1},
      {0.4, 0},
      {-0.0, 0},
      {1e15 + 0.5, 1000000000000001},
      {std::nextafter(two63, 0.0), 9223372036854774784},
      {two63, kMaxDay},
      {1e300, kMaxDay},
      {kInf, kMaxDay},
      {-two63, kMinDay},
      {std::nextafter(-two63, -kInf), kMinDay},
      {-kInf, kMinDay},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::to_day_number(c.in), c.out) << c.in;
}

// Order is checked on the rounded days: in [10.5, 11] both round to 11, and in [1.2, 0.9] both
// round to 1, so each is refused as a repeat.
TEST(PortfolioReaders, DatesStrictlyIncreasingAfterRounding) {
  const struct {
    const char* list;
    bool ok;
    std::vector<DayNumber> days;
  } cases[] = {
      {"[]", true, {}},
      {"[19000]", true, {19000}},
      {"[-0.5, 0.4]", true, {-1, 0}},
      {"[1, 2.5, 3.6]", true, {1, 3, 4}},
      {"[-1e300, 0, 1e300]", true, {kMinDay, 0, kMaxDay}},
      {"[10.5, 11]", false, {}},
      {"[1.2, 0.9]", false, {}},
      {"[5, 5]", false, {}},
      {"[6, 5]", false, {}},
      // Far dates saturate to the same day.
      {"[1e300, 1e301]", false, {}},
  };
  for (const auto& c : cases) {
    // Each case's list is spliced into {"d": ...} and read through the same text reader as a real
    // call.
    const std::string text = std::string(R"({"d": )") + c.list + "}";
    const auto got = pf::arg_dates(args(text), "d");
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, c.days) << text;
    } else {
      expect_error(got, kInputData, "`d` phải tăng dần, không trùng ngày", text);
    }
  }
  expect_error(pf::arg_dates(args("{}"), "d"), kInvalid, "thiếu tham số `d`", "absent");
  // A string element fails with the element message, not the ordering one.
  expect_error(pf::arg_dates(args(R"({"d": [1, "2"]})"), "d"), kInputData,
               "`d` có phần tử không phải số hữu hạn (NaN, rỗng)", "element");
  // A non-finite value is refused before any rounding or saturation.
  expect_error(pf::arg_dates(args(R"({"d": [1e400]})"), "d"), kInputData,
               "`d` có phần tử không phải số hữu hạn (NaN, rỗng)", "overflow");
}

// --- writers -------------------------------------------------------------------------------------

TEST(PortfolioWriters, NonFiniteBecomesNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Finite values keep their form: 1.0 is written with its decimal point, -0.0 keeps its sign, and
  // 0.1 is written in its shortest form. NaN and both infinities become null.
  EXPECT_EQ(pf::compact_json(pf::json_numbers(std::vector<double>{1.0, nan, -kInf, kInf, -0.0, 0.1})),
            "[1.0,null,null,null,-0.0,0.1]");
  EXPECT_EQ(pf::compact_json(pf::json_numbers(std::vector<double>{})), "[]");
  EXPECT_EQ(pf::compact_json(pf::json_rows({{1.0, nan}, {}, {2.5}})), "[[1.0,null],[],[2.5]]");
  EXPECT_EQ(pf::compact_json(pf::json_rows({})), "[]");
  // json_number_or uses the fallback only for nullopt; a present NaN is written as null and not
  // replaced by the fallback.
  EXPECT_EQ(pf::compact_json(pf::json_number_or(std::nullopt, Json("fallback"))), "\"fallback\"");
  EXPECT_EQ(pf::compact_json(pf::json_number_or(nan, Json(1))), "null");
  EXPECT_EQ(pf::compact_json(pf::json_number_or(2.0, Json(1))), "2.0");
  // Keys keep their order and text outside ASCII is written as it is.
  Json o = Json::object();
  // 1e300 * 1e10 overflows to infinity, so this entry is written as null.
  o["z"] = pf::json_number(1e300 * 1e10);
  o["ă"] = pf::json_number(5e-324);
  EXPECT_EQ(pf::compact_json(o), "{\"z\":null,\"ă\":5e-324}");
}

TEST(PortfolioErrors, Constructors) {
  // Each constructor pairs its message with one fixed code; the comparison relies on DavivError's
  // equality.
  EXPECT_EQ(pf::invalid_parameter_error("a"), (kd::DavivError{kInvalid, "a"}));
  EXPECT_EQ(pf::input_data_error("b"), (kd::DavivError{kInputData, "b"}));
}

// --- month arithmetic ----------------------------------------------------------------------------

DayNumber civil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Counts days from the sys_days epoch, so civil(1970, 1, 1) is day 0 and earlier dates are
  // negative.
  return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

// A day past the end of the target month clamps to that month's last day: Jan 31 plus 1 month is
// Feb 29 in 2020 and Feb 28 in 2021. The cases cover the century rules (2100 is not a leap year,
// 2400 is) and the proleptic year 0, where -24288 months is exactly 2024 years.
TEST(AddMonths, CalendarCases) {
  const struct {
    DayNumber from;
    std::int64_t months;
    DayNumber to;
  } cases[] = {
      {civil(2020, 1, 31), 1, civil(2020, 2, 29)},   {civil(2021, 1, 31), 1, civil(2021, 2, 28)},
      {civil(2020, 3, 31), -1, civil(2020, 2, 29)},  {civil(2020, 2, 29), 12, civil(2021, 2, 28)},
      {civil(1970, 1, 1), -1, civil(1969, 12, 1)},   {civil(2000, 2, 29), 1200, civil(2100, 2, 28)},
      {civil(2000, 2, 29), 4800, civil(2400, 2, 29)}, {civil(2024, 5, 15), 0, civil(2024, 5, 15)},
      {civil(2024, 1, 1), -24288, civil(0, 1, 1)},    {civil(1, 3, 31), -13, civil(0, 2, 29)},
      {civil(-4, 2, 29), 12, civil(-3, 2, 28)},       {civil(2023, 12, 31), 2, civil(2024, 2, 29)},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::add_months(c.from, c.months), c.to) << c.from << " + " << c.months;
}

TEST(AddMonths, AgreesWithTheStandardCalendarOverFiveThousandYears) {
  using namespace std::chrono;
  // Stepping by 37 days moves through every day of the month across roughly 49,000 start dates,
  // each tried with 13 month counts.
  for (DayNumber d = civil(-500, 1, 1); d < civil(4500, 1, 1); d += 37) {
    for (std::int64_t m : {-1201, -25, -13, -12, -1, 0, 1, 2, 11, 12, 13, 48, 1199}) {
      const year_month_day from{sys_days{days{d}}};
      // chrono's month addition keeps the day number even when the resulting date is invalid, such
      // as Feb 31. The line below clamps it to the month's last day, which is the rule add_months
      // must match.
      year_month_day to = from + months{m};
      if (!to.ok()) to = year_month_day{year_month_day_last{to.year(), month_day_last{to.month()}}};
      ASSERT_EQ(pf::add_months(d, m), sys_days(to).time_since_epoch().count()) << d << " + " << m;
    }
  }
}

TEST(AddMonths, SaturatedDaysAndCountsStayInRange) {
  // The extreme days are dates like any other: no month moves them past the ends of the range.
  EXPECT_EQ(pf::add_months(kMaxDay, 0), kMaxDay);
  EXPECT_EQ(pf::add_months(kMinDay, 0), kMinDay);
  EXPECT_EQ(pf::add_months(kMaxDay, 1), kMaxDay);
  EXPECT_EQ(pf::add_months(kMinDay, -1), kMinDay);
  // Month counts at the int64 limits must saturate at the day range's ends, with no overflow on
  // the way.
  EXPECT_EQ(pf::add_months(0, std::numeric_limits<std::int64_t>::max()), kMaxDay);
  EXPECT_EQ(pf::add_months(0, std::numeric_limits<std::int64_t>::min()), kMinDay);
  // Even from the opposite end, the most negative count reaches kMinDay rather than wrapping
  // around.
  EXPECT_EQ(pf::add_months(kMaxDay, std::numeric_limits<std::int64_t>::min()), kMinDay);
  EXPECT_EQ(pf::add_months(kMinDay, std::numeric_limits<std::int64_t>::max()), kMaxDay);
  // A year back from the largest day is a real date about 365 days earlier.
  const DayNumber back = pf::add_months(kMaxDay, -12);
  EXPECT_GE(kMaxDay - back, 365);
  EXPECT_LE(kMaxDay - back, 366);
  EXPECT_EQ(pf::add_months(back, 12), kMaxDay);
}

// --- the argument text ---------------------------------------------------------------------------

std::string text_fault(const std::string& text) {
  // Returns the parse message for text that must fail, and checks that the code is kInvalid. On an
  // unexpected success it returns an empty string, so the caller's comparison fails as well.
  const auto got = pf::parse_args_text(text);
  EXPECT_FALSE(got.ok()) << text;
  if (got.ok()) return "";
  EXPECT_EQ(got.error().code, kInvalid);
  return got.error().message;
}

TEST(ArgsText, OverflowingLiteralsReadAsInfinitiesWhereTheyStand) {
  // The string "1e400" stays text, and the key containing an escaped quote and "1e999" is left
  // unchanged. A minus sign followed by 400 nines becomes -inf, and 1e-400 underflows to 0.
  // DBL_MAX reads as itself, while 1.7976931348623159e308 lies past the halfway point above
  // DBL_MAX and becomes inf. 0.(400 zeros)1e400 is 10^-401 times 10^400, which is 0.1.
  const std::string text =
      R"([1, 1e400, {"a\"1e999": [2, -1e999]}, "1e400", 3, -)" + std::string(400, '9') +
      R"(, 1e-400, 1.7976931348623157e308, 1.7976931348623159e308, 0.)" + std::string(400, '0') + "1e400]";
  const Json v = args(text);
  ASSERT_TRUE(v.is_array()) << text;
  // All ten literals must remain separate elements, with the overflowing ones in place.
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v[0].get<double>(), 1.0);
  EXPECT_EQ(v[1].get<double>(), kInf);
  EXPECT_EQ(v[2].begin().key(), "a\"1e999");
  EXPECT_EQ(v[2]["a\"1e999"][0].get<double>(), 2.0);
  EXPECT_EQ(v[2]["a\"1e999"][1].get<double>(), -kInf);
  EXPECT_EQ(v[3].get<std::string>(), "1e400");
  EXPECT_EQ(v[4].get<double>(), 3.0);
  EXPECT_EQ(v[5].get<double>(), -kInf);
  EXPECT_EQ(v[6].get<double>(), 0.0);
  EXPECT_EQ(v[7].get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(v[8].get<double>(), kInf);
  EXPECT_EQ(v[9].get<double>(), 0.1);
}

TEST(ArgsText, FaultsAfterAnOverflowingLiteralQuoteTheTextAsWritten) {
  // The column and the "last read" text refer to the text as written: the stray x is at column 9,
  // and the quoted text includes "1e400" itself.
  EXPECT_EQ(text_fault("[1e400] x"),
            "tham số không phải JSON hợp lệ: parse error at line 1, column 9: syntax error while parsing value - "
            "invalid literal; last read: '1e400] x'; expected end of input");
  EXPECT_EQ(text_fault("[1, -1e400\n"),
            "tham số không phải JSON hợp lệ: parse error at line 2, column 1: syntax error while parsing array - "
            "unexpected end of input; expected ']'");
  // The first '[' at column 1 is level 1. The 200 brackets start at column 9, which is level 2, so
  // column c is level c - 7, and level 129 falls at column 136.
  EXPECT_EQ(text_fault("[1e400, " + std::string(200, '[')),
            "tham số không phải JSON hợp lệ: parse error at line 1, column 136: nesting deeper than 128 levels");
}

TEST(ArgsText, NestingLimitCountsContainersOutsideStrings) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 128 levels are accepted, and the 129th '[' at column 129 is refused.
  EXPECT_TRUE(pf::parse_args_text(nested(128)).ok());
  EXPECT_EQ(text_fault(nested(129)),
            "tham số không phải JSON hợp lệ: parse error at line 1, column 129: nesting deeper than 128 levels");
  // Deep enough to overflow a recursive reader's stack: refused at the same place.
  EXPECT_EQ(text_fault(nested(1000000)),
            "tham số không phải JSON hợp lệ: parse error at line 1, column 129: nesting deeper than 128 levels");
  // Brackets inside a string do not count toward the nesting limit.
  EXPECT_TRUE(pf::parse_args_text(R"({"a": ")" + std::string(500, '{') + R"("})").ok());
  std::string mixed;
  // The loop alternates 64 objects and 64 arrays to make exactly 128 levels, showing that both
  // kinds count toward the same limit.
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  EXPECT_TRUE(pf::parse_args_text(mixed + "1" + [] {
                std::string s;
                for (int i = 0; i < 64; ++i) s += "]}";
                return s;
              }())
                  .ok());
}

TEST(ArgsText, CompactOutputReadsBackTheSame) {
  // The spaced text has an integer 1, a negative zero, a null, a non-ASCII key and an escaped
  // newline.
  const std::string text = " { \"b\" : [ 1 , 2.5 , -0.0 , null ] , \"a\" : { \"ă\" : \"x\\ny\" } } ";
  const Json v = args(text);
  const std::string out = pf::compact_json(v);
  // Unlike json_numbers, the integer literal stays "1", and -0.0 and the \n escape survive.
  // Reading the output back gives the same text.
  EXPECT_EQ(out, "{\"b\":[1,2.5,-0.0,null],\"a\":{\"ă\":\"x\\ny\"}}");
  EXPECT_EQ(pf::compact_json(args(out)), out);
}

// --- the table -----------------------------------------------------------------------------------

TEST(PortfolioTable, EveryDefaultReadsAndLookupIsExact) {
  // Each row must be found by its own name, at the same address, and its catalog entry must list
  // exactly as many properties as the row has arguments.
  for (const pf::FunctionSpec& spec : pf::function_table()) {
    EXPECT_EQ(pf::find_function(spec.name), &spec);
    const Json entry = pf::function_catalog_entry(spec);
    EXPECT_EQ(entry["name"], std::string(spec.name));
    EXPECT_EQ(entry["parameters"]["properties"].size(), spec.arguments.size()) << spec.name;
  }
  // Lookup is by the whole name: a prefix, a longer name, and a view of length 4 with a trailing
  // NUL must all fail.
  EXPECT_EQ(pf::find_function("hp"), nullptr);
  EXPECT_EQ(pf::find_function("hprr"), nullptr);
  EXPECT_EQ(pf::find_function(std::string_view("hpr\0", 4)), nullptr);
}

// Comparing bit patterns makes 0.0 and -0.0 count as different, where == would treat them as
// equal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// What a handler takes for an absent (or null) argument is the value the catalog shows for it:
// the row's default text as the JSON reader reads it, to the bit.
TEST(PortfolioTable, HandlersTakeTheDefaultsTheCatalogShows) {
  for (const pf::FunctionSpec& spec : pf::function_table()) {
    const Json properties = pf::function_catalog_entry(spec)["parameters"]["properties"];
    for (const pf::ArgSpec& arg : spec.arguments) {
      // Arguments with no default text, or with the text "null", have no value to check here; the
      // last test covers them.
      if (!arg.default_text || *arg.default_text == "null") continue;
      const std::string name(arg.name);
      const std::string ctx = std::string(spec.name) + "." + name;
      const Json& shown = properties[name]["default"];
      Json given_null = Json::object();
      given_null[name] = nullptr;
      if (arg.type == "string") {
        ASSERT_TRUE(shown.is_string()) << ctx;
        for (const Json& a : {Json::object(), given_null}) {
          const kd::Result<std::string> got = pf::arg_string_or_default(a, spec, arg.name);
          ASSERT_TRUE(got.ok()) << ctx;
          EXPECT_EQ(*got, shown.get<std::string>()) << ctx;
        }
      } else if (arg.type == "number" || arg.type == "date" || arg.type == "number|number[]") {
        ASSERT_TRUE(shown.is_number()) << ctx;
        // default_number and the handler's result, for both an absent key and an explicit null,
        // must equal the catalog's default bit for bit.
        EXPECT_EQ(bits(pf::default_number(spec, arg.name)), bits(shown.get<double>())) << ctx;
        for (const Json& a : {Json::object(), given_null}) {
          const kd::Result<double> got = pf::arg_number_or_default(a, spec, arg.name);
          ASSERT_TRUE(got.ok()) << ctx;
          EXPECT_EQ(bits(*got), bits(shown.get<double>())) << ctx;
        }
      }
    }
  }
  // A value given wins, read like any argument of its kind.
  const pf::FunctionSpec& hpr = *pf::find_function("hpr");
  // A given value overrides the default, and a string given for a number argument is a kind error,
  // just as in arg_number.
  EXPECT_EQ(*pf::arg_number_or_default(args(R"({"income": 5})"), hpr, "income"), 5.0);
  expect_error(pf::arg_number_or_default(args(R"({"income": "5"})"), hpr, "income"), kInvalid,
               "`income` phải là số", "income");
  const pf::FunctionSpec& mean_return = *pf::find_function("mean_return");
  EXPECT_EQ(*pf::arg_string_or_default(args(R"({"kind": "harmonic"})"), mean_return, "kind"), "harmonic");
  expect_error(pf::arg_string_or_default(args(R"({"kind": 1})"), mean_return, "kind"), kInvalid,
               "`kind` phải là chuỗi", "kind");
}

// Asking for a default the row does not declare is a fault of the module, not of the caller.
TEST(PortfolioTable, ADefaultTheRowDoesNotDeclareIsAnInternalFault) {
  const pf::FunctionSpec& hpr = *pf::find_function("hpr");
  const pf::FunctionSpec& annualize = *pf::find_function("annualize");
  const pf::FunctionSpec& mean_return = *pf::find_function("mean_return");
  // default_number throws InternalFault for a required argument, an undeclared one, a null default
  // and a text default.
  EXPECT_THROW(pf::default_number(hpr, "p0"), kd::InternalFault);            // required
  EXPECT_THROW(pf::default_number(hpr, "dividend"), kd::InternalFault);      // not declared
  EXPECT_THROW(pf::default_number(annualize, "days"), kd::InternalFault);    // null
  EXPECT_THROW(pf::default_number(mean_return, "kind"), kd::InternalFault);  // a text
  // arg_string_or_default throws InternalFault for an argument with no string default; here these
  // are a required argument and a null default.
  EXPECT_THROW(static_cast<void>(pf::arg_string_or_default(Json::object(), mean_return, "returns")),
               kd::InternalFault);
  EXPECT_THROW(static_cast<void>(pf::arg_string_or_default(Json::object(), annualize, "days")),
               kd::InternalFault);
}

}  // namespace
