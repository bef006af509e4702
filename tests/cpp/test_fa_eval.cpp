// What the evaluator does that no ratio of the built-in registry reaches from the host: arithmetic on
// NaN and signed zeros, cursors stepping back, ratio references under prior, single cells,
// snapshot days and market rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "fa/compute.hpp"
#include "fa/eval.hpp"
#include "fa/registry.hpp"

namespace {

using kd::fa::AccumMode;
using kd::fa::EvalResult;
using kd::fa::Frequency;
using kd::fa::PeriodKey;
using kd::fa::Reason;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

kd::fa::StatementTable table(std::vector<PeriodKey> keys, kd::fa::ItemColumns cols) {
  auto t = kd::fa::build_statement_table(std::move(keys), std::move(cols));
  EXPECT_TRUE(t.ok());
  return std::move(t).value();
}

const kd::fa::Profile& profile(const char* name) { return kd::fa::ratio_registry().profiles.at(name); }

// Evaluates a formula text (parsed here, not from the registry) for a DN company at `period`.
struct Evaluator {
  kd::fa::FaInputs inputs;
  kd::fa::Profile prof = profile("vn");
  std::string prof_name = "vn";
  Frequency frequency = Frequency::Year;

  EvalResult operator()(std::string_view text, PeriodKey period) {
    auto parsed = kd::fa::parse_formula(text);
    EXPECT_TRUE(std::holds_alternative<kd::fa::Expr>(parsed)) << text;
    kd::fa::RatioContext ctx{period, inputs, kd::fa::ratio_registry(), prof, prof_name, frequency, {}};
    const PeriodKey cursor = frequency == Frequency::Year ? PeriodKey::of_annual(period.year) : period;
    return kd::fa::eval_expr(std::get<kd::fa::Expr>(parsed), ctx, cursor, AccumMode::End);
  }
};

void expect_value(const EvalResult& r, double want, const char* what) {
  ASSERT_TRUE(r.has_value()) << what << ": " << kd::fa::reason_text(r);
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(r.value)) << what;  // the sign of a NaN depends on how it was made
  } else {
    EXPECT_EQ(r.value, want) << what;
    EXPECT_EQ(std::signbit(r.value), std::signbit(want)) << what;
  }
}

TEST(FaEval, ArithmeticOnNaNAndSignedZeros) {
  Evaluator ev;
  const PeriodKey y = PeriodKey::of_year(2023);
  // 10^308 * 10 is infinite, and infinity minus itself a NaN: cells are never NaN values, only
  // arithmetic makes one.
  const std::string big = "1" + std::string(308, '0');
  const std::string nan = "(" + big + " * 10 - " + big + " * 10)";
  const std::pair<std::string, double> cases[] = {
      {"min(" + nan + ", 3)", 3.0}, {"min(3, " + nan + ")", 3.0},
      {"max(2, " + nan + ")", 2.0}, {"max(" + nan + ", 2)", 2.0},
      {"min(0, -0)", -0.0},  // equal operands give the second
      {"max(-0, 0)", 0.0},          {"min(1, 2)", 1.0},
      {"max(1, 2)", 2.0},           {"pos(0)", 0.0},
      {"pos(" + nan + ")", 0.0},    {"pos(0.5)", 1.0},
      {"nonneg(-0)", 1.0},          {"nonneg(" + nan + ")", 0.0},
      {"nonneg(-1)", 0.0},          {"mag(-0)", 0.0},
      {"mag(-2.5)", 2.5},           {"-0", -0.0},
      {"8 / 4 / 2", 1.0},           {"2 - -3", 5.0},
      {"-2 * 3 + 1", -5.0},         {"1 / " + nan, kNaN},  // a NaN divisor is no zero
  };
  for (const auto& [text, want] : cases) expect_value(ev(text, y), want, text.c_str());
  // The sign of a NaN flips under a minus, and mag clears it.
  EvalResult n = ev(nan, y);
  EvalResult neg = ev("-" + nan, y);
  ASSERT_TRUE(n.has_value() && neg.has_value());
  EXPECT_NE(std::signbit(n.value), std::signbit(neg.value));
  EXPECT_FALSE(std::signbit(ev("mag(-" + nan + ")", y).value));
  EXPECT_FALSE(std::signbit(ev("mag(" + nan + ")", y).value));
}

TEST(FaEval, DivisionByZeroAndReasonPrecedence) {
  Evaluator ev;
  ev.inputs.annual = table({PeriodKey::of_year(2023)}, {{"BS_A", {0.0}}, {"BS_N", {kNaN}}});
  const PeriodKey y = PeriodKey::of_year(2023);
  const std::pair<const char*, std::string> cases[] = {
      {"1 / 0", "ZERO_DENOMINATOR"},
      {"div(1, -0)", "ZERO_DENOMINATOR"},
      {"div(1, BS_A)", "ZERO_DENOMINATOR"},
      // The first operand's reason wins; the divisor is not looked at.
      {"div(BS_N, 0)", "MISSING_INPUT:BS_N"},
      {"BS_GONE / 0", "MISSING_INPUT:BS_GONE"},
      {"min(BS_N, BS_GONE)", "MISSING_INPUT:BS_N"},
      {"1 + prior(BS_A) * BS_N", "INSUFFICIENT_HISTORY"},
      // opt turns only a missing input into 0.
      {"opt(prior(BS_A))", "INSUFFICIENT_HISTORY"},
      {"opt(1 / 0)", "ZERO_DENOMINATOR"},
      {"opt(price())", "MISSING_MARKET"},
      {"pos(market_cap())", "MISSING_MARKET"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kd::fa::reason_text(ev(text, y)), want) << text;
  expect_value(ev("opt(BS_GONE) + opt(BS_N) + 2", y), 2.0, "opt of absent and NaN cells");
  expect_value(ev("by_frequency(1, 1 / 0)", y), 1.0, "only the argument of the frequency is read");
  ev.frequency = Frequency::Quarter;
  expect_value(ev("by_frequency(1 / 0, 2)", PeriodKey::of_quarter(2023, 1)), 2.0, "quarter argument");
}

TEST(FaEval, LookupItemRowsBeforeColumns) {
  auto t = table({PeriodKey::of_year(2022), PeriodKey::of_quarter(2023, 1)}, {{"BS_A", {1.5, kNaN}}});
  auto text = [&](std::string_view id, PeriodKey cursor) {
    return kd::fa::reason_text(kd::fa::lookup_item(t, id, cursor));
  };
  // A period that is no row gives missing history, also for an item that no row has.
  EXPECT_EQ(text("BS_NONE", PeriodKey::of_year(2021)), "INSUFFICIENT_HISTORY");
  EXPECT_EQ(text("BS_NONE", PeriodKey::of_year(2022)), "MISSING_INPUT:BS_NONE");
  EXPECT_EQ(text("BS_A", PeriodKey::of_quarter(2023, 1)), "MISSING_INPUT:BS_A");
  EXPECT_EQ(text("BS_A", PeriodKey::of_quarter(2022, 4)), "INSUFFICIENT_HISTORY");
  // The annual cursor finds the row of the year alone.
  EXPECT_EQ(kd::fa::lookup_item(t, "BS_A", PeriodKey::of_annual(2022)).value, 1.5);
  EXPECT_EQ(text("BS_A", PeriodKey::of_annual(2023)), "INSUFFICIENT_HISTORY");
  EXPECT_EQ(text("BS_A", PeriodKey::of_year(2022)), "");
  EXPECT_EQ(kd::fa::lookup_item(kd::fa::StatementTable{}, "BS_A", PeriodKey::of_year(2022)).reason,
            Reason::InsufficientHistory);
}

TEST(FaEval, CursorsStepBack) {
  using kd::fa::step_back;
  using kd::fa::year_back;
  EXPECT_EQ(step_back(PeriodKey::of_quarter(2023, 1)), PeriodKey::of_quarter(2022, 4));
  EXPECT_EQ(step_back(PeriodKey::of_quarter(2023, 3)), PeriodKey::of_quarter(2023, 2));
  EXPECT_EQ(step_back(PeriodKey::of_year(2023)), PeriodKey::of_year(2022));
  EXPECT_EQ(step_back(PeriodKey::of_annual(2023)), PeriodKey::of_annual(2022));
  EXPECT_EQ(year_back(PeriodKey::of_quarter(2023, 2)), PeriodKey::of_quarter(2022, 2));
  EXPECT_EQ(year_back(PeriodKey::of_year(2023)), PeriodKey::of_year(2019));  // four steps, as for a quarter
  EXPECT_EQ(year_back(PeriodKey::of_annual(2023)), PeriodKey::of_annual(2022));
  // The lowest year steps back to the highest: the year wraps, it does not overflow.
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t hi = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(step_back(PeriodKey::of_quarter(lo, 1)), PeriodKey::of_quarter(hi, 4));
  EXPECT_EQ(year_back(PeriodKey::of_year(lo + 1)), PeriodKey::of_year(hi - 2));
}

TEST(FaEval, AccumulationModesAndTheInnermostFunction) {
  Evaluator ev;
  ev.frequency = Frequency::Quarter;
  std::vector<PeriodKey> keys;
  std::vector<double> a;
  for (int q = 1; q <= 4; ++q) {
    keys.push_back(PeriodKey::of_quarter(2023, static_cast<std::uint8_t>(q)));
    a.push_back(q * 10.0);
  }
  keys.push_back(PeriodKey::of_quarter(2024, 1));
  a.push_back(50.0);
  ev.inputs.quarterly = table(keys, {{"IS_A", a}});
  const PeriodKey q1 = PeriodKey::of_quarter(2024, 1);
  expect_value(ev("flow(IS_A)", q1), 50.0 + 40 + 30 + 20, "flow");
  expect_value(ev("avg(IS_A)", q1), (50.0 + 40 + 30 + 20) / 4, "avg over 4 points");
  expect_value(ev("single(IS_A) + end(IS_A)", q1), 100.0, "single and end");
  // The innermost accumulation function decides; prior moves the cursor and keeps the mode.
  expect_value(ev("flow(end(IS_A))", q1), 50.0, "end inside flow");
  expect_value(ev("flow(prior(IS_A))", q1), 40.0 + 30 + 20 + 10, "prior inside flow");
  expect_value(ev("prior(flow(IS_A))", q1), 40.0 + 30 + 20 + 10, "flow inside prior");
  expect_value(ev("year_ago(IS_A)", q1), 10.0, "year_ago");
  EXPECT_EQ(kd::fa::reason_text(ev("year_ago(flow(IS_A))", q1)), "INSUFFICIENT_HISTORY");
  ev.prof.quarter_avg_points = 5;
  expect_value(ev("avg(IS_A)", q1), (50.0 + 40 + 30 + 20 + 10) / 5, "avg over 5 points");
  ev.prof.quarter_avg_points = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(kd::fa::reason_text(ev("avg(IS_A)", q1)), "INSUFFICIENT_HISTORY");
  ev.prof.quarter_avg_points = 0;
  expect_value(ev("avg(IS_A)", q1), kNaN, "avg over no points");
}

TEST(FaEval, RatioReferencesReadTheContextPeriod) {
  Evaluator ev;
  ev.inputs.annual =
      table({PeriodKey::of_year(2022), PeriodKey::of_year(2023)}, {{"BS_EQUITY", {7.0, 11.0}}});
  const PeriodKey y = PeriodKey::of_year(2023);
  // A reference under prior or year_ago is still the referenced ratio at the context's period.
  expect_value(ev("prior(RT_VALUE_EQUITY)", y), 11.0, "prior of a reference");
  expect_value(ev("prior(BS_EQUITY) - year_ago(RT_VALUE_EQUITY)", y), 7.0 - 11.0, "year_ago of a reference");
  // A ratio that does not apply to the template is not applicable where it is referred to.
  EXPECT_EQ(kd::fa::reason_text(ev("1 + RT_BANK_NIM", y)), "NOT_APPLICABLE");
  EXPECT_EQ(kd::fa::reason_text(ev("RT_NO_SUCH_RATIO", y)), "NOT_APPLICABLE");
}

TEST(FaEval, SnapshotDays) {
  kd::fa::FaInputs inputs;
  auto day_of = [&](const char* prof_name, PeriodKey p, std::int32_t lag = 14) {
    kd::fa::Profile prof = profile(prof_name);
    if (std::string_view(prof_name) == "vn") prof.snapshot_lag_days = lag;
    kd::fa::RatioContext ctx{p, inputs, kd::fa::ratio_registry(), prof, prof_name, Frequency::Quarter, {}};
    return kd::fa::snapshot_day(ctx);
  };
  EXPECT_EQ(day_of("vn", PeriodKey::of_quarter(2023, 1)), 19552);     // 14 July 2023
  EXPECT_EQ(day_of("vn", PeriodKey::of_year(2023)), 19827);           // 14 April 2024
  EXPECT_EQ(day_of("vn", PeriodKey::of_quarter(2023, 3), 0), 19722);  // 31 December 2023
  EXPECT_EQ(day_of("vn", PeriodKey::of_quarter(2023, 4), 0), 19813);  // 31 March 2024
  EXPECT_EQ(day_of("cfa", PeriodKey::of_quarter(2023, 1)), 19447);    // 31 March 2023
  EXPECT_EQ(day_of("cfa", PeriodKey::of_year(2023)), 19722);          // 31 December 2023
  // A lag at the edge of the range wraps instead of overflowing.
  EXPECT_EQ(day_of("vn", PeriodKey::of_year(2023), std::numeric_limits<std::int32_t>::max()),
            static_cast<std::int32_t>(19813u + 2147483647u));
}

TEST(FaEval, MarketRows) {
  using kd::fa::market_at;
  EXPECT_FALSE(market_at(std::nullopt, 10));
  auto m = kd::fa::build_market_data({5, 3, 5, 9}, {50, 30, 51, kNaN}, {1, 2, 3, 4}, std::nullopt);
  ASSERT_TRUE(m.ok());
  std::optional<kd::fa::MarketData> md = *m;
  EXPECT_FALSE(market_at(md, 2));
  EXPECT_EQ(market_at(md, 3)->close, 30);
  EXPECT_EQ(market_at(md, 4)->close, 30);
  EXPECT_EQ(market_at(md, 5)->close, 51);  // the last of the rows of day 5
  EXPECT_EQ(market_at(md, 8)->shares, 3);
  EXPECT_FALSE(market_at(md, 9));  // NaN close: no earlier row is tried
  md->as_of = 4;
  EXPECT_EQ(market_at(md, 100)->close, 30);
  md->as_of = std::numeric_limits<std::int32_t>::min();
  EXPECT_FALSE(market_at(md, 100));
}

TEST(FaCompute, ProfileAndIdChecksComeFirst) {
  kd::fa::FaInputs inputs;
  const std::vector<std::string> bad{"RT_VALUE_PE", "RT_X", "RT_Y"};
  auto r = kd::fa::compute_ratios(inputs, Frequency::Year, "VN", profile("vn"), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "DAVIV_INVALID_PARAMETER");
  EXPECT_EQ(r.error().message, "không có hồ sơ `VN`");
  r = kd::fa::compute_ratios(inputs, Frequency::Year, "vn", profile("vn"), bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "DAVIV_UNKNOWN_RATIO");
  EXPECT_EQ(r.error().message, "không có chỉ số `RT_X`");
}

// The formulas are chosen by the profile name, the settings come from the profile passed.
TEST(FaCompute, FormulasByNameSettingsByProfile) {
  kd::fa::FaInputs inputs;
  inputs.annual = table({PeriodKey::of_year(2023)}, {{"BS_CASH_AND_PRECIOUS_METALS", {3.0}},
                                                     {"BS_SHORT_TERM_INVESTMENTS", {1.0}},
                                                     {"BS_SHORT_TERM_LIABILITIES", {2.0}}});
  const std::vector<std::string> ids{"RT_LQD_CASH_RATIO"};
  auto vn = kd::fa::compute_ratios(inputs, Frequency::Year, "vn", profile("cfa"), ids);
  auto cfa = kd::fa::compute_ratios(inputs, Frequency::Year, "cfa", profile("vn"), ids);
  ASSERT_TRUE(vn.ok() && cfa.ok());
  EXPECT_EQ(vn->values, std::vector<double>{3.0 / 2.0});
  EXPECT_EQ(cfa->values, std::vector<double>{(3.0 + 1.0) / 2.0});
}

}  // namespace
