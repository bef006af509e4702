// Statement periods, template codes, and the building of statement tables and market series.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fa/inputs.hpp"
#include "fa/periods.hpp"

namespace {

using kd::fa::PeriodKey;
using kd::fa::Template;

// The bounds of a period's year. Labels at these values must parse and print back exactly.
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Each accepted label is shown with the key it must parse to. White space at both ends is trimmed,
// including Unicode spaces, vertical tab and U+0085. The year and the quarter number may each
// carry a sign and leading zeros. Any int32 year is accepted.
TEST(Period, AcceptedLabels) {
  const std::pair<const char*, PeriodKey> cases[] = {
      {"2023", PeriodKey::of_year(2023)},
      {"  2023\t\n", PeriodKey::of_year(2023)},
      {"\xE3\x80\x80"
       "2023\xC2\xA0\xE2\x80\xAF",
       PeriodKey::of_year(2023)},  // U+3000, U+00A0, U+202F
      {"\v2023\xC2\x85", PeriodKey::of_year(2023)},
      {"+2023", PeriodKey::of_year(2023)},
      {"-12", PeriodKey::of_year(-12)},
      {"02023", PeriodKey::of_year(2023)},
      {"2147483647", PeriodKey::of_year(kI32Max)},
      {"-2147483648", PeriodKey::of_year(kI32Min)},
      {"2023-Q1", PeriodKey::of_quarter(2023, 1)},
      {"2023-Q+4", PeriodKey::of_quarter(2023, 4)},
      {"2023-Q04", PeriodKey::of_quarter(2023, 4)},
      {"-5-Q2", PeriodKey::of_quarter(-5, 2)},
      {"+0-Q3", PeriodKey::of_quarter(0, 3)},
  };
  // Stops at the first label that does not parse, since comparing a missing value would mean
  // nothing.
  for (const auto& [label, want] : cases) {
    auto got = kd::fa::parse_period(label);
    ASSERT_TRUE(got.has_value()) << label;
    EXPECT_EQ(*got, want) << label;
  }
}

// Refused labels include: quarters outside 1..4, a lower-case q, a missing dash or quarter number,
// blanks inside the label, fractional or prefixed years, years beyond int32, signs with no digits,
// doubled signs, and a trailing zero-width space, which trimming leaves in place.
TEST(Period, RefusedLabels) {
  const char* cases[] = {
      "",
      " ",
      "2023-Q0",
      "2023-Q5",
      "2023-q1",
      "2023Q1",
      "2023 -Q1",
      "2023-Q",
      "-Q1",
      "2023-Q1-Q2",
      "2023.5",
      "FY2023",
      "2023-Q-1",
      "2023-Q256",
      "2147483648",
      "-2147483649",
      "+",
      "-",
      "+-1",
      "20 23",
      "2023-Q 1",
      "2023\xE2\x80\x8B",  // U+200B is no white space
  };
  // Every label here must give nullopt.
  for (const char* label : cases) EXPECT_FALSE(kd::fa::parse_period(label).has_value()) << label;
}

// period_text drops a leading plus and leading zeros, prints negative years with a minus, and
// writes INT32_MIN in full.
TEST(Period, TextAndOrder) {
  EXPECT_EQ(kd::fa::period_text(PeriodKey::of_year(2023)), "2023");
  EXPECT_EQ(kd::fa::period_text(PeriodKey::of_quarter(2023, 4)), "2023-Q4");
  EXPECT_EQ(kd::fa::period_text(PeriodKey::of_quarter(-7, 1)), "-7-Q1");
  EXPECT_EQ(kd::fa::period_text(PeriodKey::of_year(kI32Min)), "-2147483648");
  EXPECT_EQ(kd::fa::period_text(*kd::fa::parse_period("02023")), "2023");

  // Sorting is by year first. Within a year the year key comes before its quarters, and the
  // quarters run in ascending order. Unsorted input is used so that the expected order shows the
  // comparison itself.
  std::vector<PeriodKey> keys{PeriodKey::of_quarter(2023, 1), PeriodKey::of_year(2023),
                              PeriodKey::of_quarter(2022, 4), PeriodKey::of_year(-1),
                              PeriodKey::of_quarter(2022, 1), PeriodKey::of_year(2022)};
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> texts;
  for (const auto& k : keys) texts.push_back(kd::fa::period_text(k));
  EXPECT_EQ(texts, (std::vector<std::string>{"-1", "2022", "2022-Q1", "2022-Q4", "2023", "2023-Q1"}));
  // A year key differs from that year's Q1 key and from its annual key, even though the year, its
  // annual key and its Q4 all end on the same day.
  EXPECT_NE(PeriodKey::of_year(2023), PeriodKey::of_quarter(2023, 1));
  EXPECT_NE(PeriodKey::of_year(2023), PeriodKey::of_annual(2023));
}

// The end day counts days since 1970-01-01. The year, its Q4 and its annual key share one end day.
// 2024-Q1 is 91 days later (31 + 29 + 31, 2024 being a leap year). 2023-Q1 is 90 days after the
// 2022 year end, which is 19722 - 365 = 19357. 1969-Q4 ends on day -1, the day before the epoch.
TEST(Period, EndDays) {
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_year(2023)), 19722);
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(2023, 4)), 19722);
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_annual(2023)), 19722);
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(2024, 1)), 19813);
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_year(2000)), 11322);
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(1969, 4)), -1);
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(2023, 1)), 19447);  // 2023-03-31
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(2023, 2)), 19538);  // 2023-06-30
}

// Every quarter and year end of the calendar's years -32767..32767 against the standard library's
// civil calendar.
TEST(Period, EndDaysAgreeWithTheCivilCalendar) {
  using namespace std::chrono;
  // This is the full range of std::chrono::year. Quarter q ends on the last day of month 3q.
  // ASSERT stops at the first mismatch, so one fault cannot print tens of thousands of failures.
  for (int y = -32767; y <= 32767; ++y) {
    // For sys_days, time_since_epoch().count() is the day number since 1970-01-01, the same unit
    // period_end_day uses.
    const sys_days year_end{year{y} / December / 31};
    ASSERT_EQ(kd::fa::period_end_day(PeriodKey::of_year(y)), year_end.time_since_epoch().count()) << y;
    for (unsigned q = 1; q <= 4; ++q) {
      const sys_days end{year{y} / month{3 * q} / last};
      ASSERT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(y, static_cast<std::uint8_t>(q))),
                end.time_since_epoch().count())
          << y << "-Q" << q;
    }
  }
}

// Far years wrap in two's complement instead of overflowing: away from the lowest years, whose
// era division sees a wrapped year, the day is the exact day count taken modulo 2^32.
TEST(Period, FarYearsWrap) {
  // Reference day count in 64 bits. January and February are moved into the previous year so each
  // year starts on March 1 and any leap day falls at its end. Years are split into 400-year eras,
  // with floor division for negative years. doy counts from March 1, and subtracting 719468 makes
  // 1970-01-01 day 0.
  auto exact = [](std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  // Keeps the low 32 bits and reads them as a signed int32, which is how a two's-complement wrap
  // behaves.
  auto wrapped = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  // A year ends the day before January 1 of the next year, and Q2 ends the day before July 1. The
  // year is widened before adding 1 so that kI32Max + 1 does not overflow. kI32Min + 400 stands in
  // for the lowest years, which the existing comment sets apart.
  for (std::int32_t y : {kI32Max, kI32Max - 1, 1'000'000'000, -1'000'000'000, kI32Min + 400}) {
    EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_year(y)), wrapped(exact(std::int64_t{y} + 1, 1, 1) - 1))
        << y;
    EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_quarter(y, 2)), wrapped(exact(y, 7, 1) - 1)) << y;
  }
  // The year of the lowest row and its fourth quarter still end on the same day.
  EXPECT_EQ(kd::fa::period_end_day(PeriodKey::of_year(kI32Min)),
            kd::fa::period_end_day(PeriodKey::of_quarter(kI32Min, 4)));
}

// Codes match regardless of case, several English aliases map to each template, and Unicode white
// space is trimmed. Unknown text, empty text, a blank inside the code, and a code containing
// non-ASCII bytes all give Template::None.
TEST(Template, CodesAndAliases) {
  const std::pair<const char*, Template> cases[] = {
      {"DN", Template::DN},
      {"dn", Template::DN},
      {"Regular", Template::DN},
      {"generic", Template::DN},
      {"TCTD", Template::TCTD},
      {" Bank\t", Template::TCTD},
      {"BANKING", Template::TCTD},
      {"ctck", Template::CTCK},
      {"Securities", Template::CTCK},
      {"DNPNT", Template::DNPNT},
      {"INSURANCE", Template::DNPNT},
      {"\xE3\x80\x80"
       "dn",
       Template::DN},
      {"", Template::None},
      {"banks", Template::None},
      {"d n", Template::None},
      {"T\xC3\x87TD", Template::None},
  };
  for (auto [text, want] : cases) EXPECT_EQ(kd::fa::parse_template(text), want) << text;
  // template_text always returns the upper-case code, whatever alias was parsed.
  EXPECT_EQ(kd::fa::template_text(Template::DNPNT), "DNPNT");
  EXPECT_EQ(kd::fa::template_text(Template::TCTD), "TCTD");
}

// Only white space at the two ends is removed: blanks inside stay. A string that is all white
// space becomes empty.
TEST(Template, TrimTakesOnlyWhiteSpaceAtBothEnds) {
  EXPECT_EQ(kd::fa::trim_white_space(
                "\xE2\x80\x80 a b\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE1\x9A\x80\xE2\x81\x9F"),
            "a b");
  EXPECT_EQ(kd::fa::trim_white_space("\xE2\x80\x8B"
                                     "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B stays
  EXPECT_EQ(kd::fa::trim_white_space(" \t "), "");
}

// Builds ItemColumns from a braced list of item name and column pairs, so the cases can be written
// inline.
kd::fa::ItemColumns cols(std::initializer_list<std::pair<const std::string, std::vector<double>>> init) {
  return kd::fa::ItemColumns(init);
}

// The periods keep the order they were given in, not sorted order, and period_index maps each key
// to its position. A NaN value is accepted. items can be searched with a string_view key.
TEST(StatementTable, KeepsTheGivenOrderAndIndexesEveryPeriod) {
  const std::vector<PeriodKey> keys{PeriodKey::of_quarter(2023, 1), PeriodKey::of_year(2023),
                                    PeriodKey::of_year(2021)};
  auto t = kd::fa::build_statement_table(keys, cols({{"IS_A", {1, 2, 3}}, {"BS_B", {4, std::nan(""), 6}}}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->periods, keys);
  EXPECT_EQ(t->period_index.at(PeriodKey::of_year(2023)), 1u);
  EXPECT_EQ(t->period_index.at(PeriodKey::of_quarter(2023, 1)), 0u);
  EXPECT_EQ(t->items.find(std::string_view("IS_A"))->second, (std::vector<double>{1, 2, 3}));
}

// Duplicate periods are checked before column lengths. Keys are compared after parsing, so "+2023"
// repeats "2023". Each column must hold exactly one value per period: a shorter or longer column
// is refused. With no periods, an empty column and an empty map both pass.
TEST(StatementTable, Refusals) {
  struct Case {
    std::vector<const char*> labels;
    kd::fa::ItemColumns columns;
    std::optional<std::string> message;
  };
  const std::vector<double> three(3, 1.0);
  std::vector<Case> cases;
  // The first repeat found in list order is 2023-Q1, which comes back at index 2, so it is
  // reported rather than 2022.
  cases.push_back({{"2023-Q1", "2022", "2023-Q1", "2022"}, cols({}), "kỳ `2023-Q1` xuất hiện hai lần"});
  cases.push_back({{"2023", "+2023"}, cols({}), "kỳ `2023` xuất hiện hai lần"});
  // The duplicate is reported before a short column.
  cases.push_back({{"2023", "2023"}, cols({{"IS_A", {}}}), "kỳ `2023` xuất hiện hai lần"});
  cases.push_back(
      {{"2022", "2023"}, cols({{"IS_A", {1}}}), "chỉ tiêu `IS_A` không đủ một giá trị cho mỗi kỳ"});
  cases.push_back(
      {{"2022", "2023"}, cols({{"IS_A", three}}), "chỉ tiêu `IS_A` không đủ một giá trị cho mỗi kỳ"});
  cases.push_back({{}, cols({{"IS_A", {1}}}), "chỉ tiêu `IS_A` không đủ một giá trị cho mỗi kỳ"});
  cases.push_back({{}, cols({{"IS_A", {}}}), std::nullopt});
  cases.push_back({{}, cols({}), std::nullopt});
  // Labels are parsed here, and all of them are valid, so dereferencing the optional is sound.
  // Every refusal carries the code DAVIV_INPUT_DATA.
  for (auto& c : cases) {
    std::vector<PeriodKey> keys;
    for (const char* l : c.labels) keys.push_back(*kd::fa::parse_period(l));
    auto t = kd::fa::build_statement_table(keys, c.columns);
    if (c.message) {
      ASSERT_FALSE(t.ok()) << *c.message;
      EXPECT_EQ(t.error().code, "DAVIV_INPUT_DATA");
      EXPECT_EQ(t.error().message, *c.message);
    } else {
      EXPECT_TRUE(t.ok());
    }
  }
}

// Rows are sorted by day with a stable sort: the two day-5 rows keep their input order (close 50,
// then 51), and shares move with their rows. With no as_of given, the latest day, 5, is used. A
// given as_of is kept even when it is earlier than every day, as with -7.
TEST(MarketData, RowsSortStablyByDay) {
  auto m = kd::fa::build_market_data({5, 3, 5, -2}, {50, 30, 51, 20}, {1, 2, 3, 4}, std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->days, (std::vector<std::int32_t>{-2, 3, 5, 5}));
  EXPECT_EQ(m->close, (std::vector<double>{20, 30, 50, 51}));
  EXPECT_EQ(m->shares, (std::vector<double>{4, 2, 1, 3}));
  EXPECT_EQ(m->as_of, 5);
  auto given = kd::fa::build_market_data({5, 3}, {1, 2}, {1, 2}, -7);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->as_of, -7);
}

// With no rows and no as_of, as_of becomes INT32_MAX. A given one is kept. Close and shares must
// each match the length of days, so every triple below has at least one vector that differs from
// days in length.
TEST(MarketData, EmptyAndMismatchedLengths) {
  auto empty = kd::fa::build_market_data({}, {}, {}, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->as_of, kI32Max);
  EXPECT_EQ(kd::fa::build_market_data({}, {}, {}, 12)->as_of, 12);
  for (auto [nd, nc, ns] : {std::tuple{3, 2, 2}, std::tuple{2, 2, 3}, std::tuple{2, 3, 3}}) {
    auto m = kd::fa::build_market_data(std::vector<std::int32_t>(nd), std::vector<double>(nc),
                                       std::vector<double>(ns), std::nullopt);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().code, "DAVIV_INPUT_DATA");
    EXPECT_EQ(m.error().message, "giá và số cổ phiếu phải cùng độ dài với ngày");
  }
}

}  // namespace
