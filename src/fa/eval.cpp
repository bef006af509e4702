/*
 * Evaluates compiled formula trees against a company's statement tables and market data.
 * eval_ratio finds a ratio's formula for the template and profile, chooses the starting period
 * cursor, and hands the tree to eval_expr. eval_expr recurses through numbers, items, ratio
 * references, negation, arithmetic and function calls. eval_call dispatches each function by its
 * position in FORMULA_FUNCTIONS. Every step returns an EvalResult holding either a value or the
 * first reason met, and eval_ratio memoises each ratio's result in the context, which therefore
 * serves one period only.
 */
#include "fa/eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/error.hpp"

namespace kd::fa {

namespace {

// Divisor of the charter capital in valuation_cap: charter capital is stated in dong at a par
// value of 10,000 dong per share, so capital / 10000 is the number of listed shares.
constexpr double kParValuePerShare = 10000.0;

// Item read by valuation_cap for the number of listed shares.
constexpr std::string_view kCharterCapital = "BS_CHARTER_CAPITAL";

// Position of a function in FORMULA_FUNCTIONS, resolved at compile time so the dispatch below
// reads the one table by name.
constexpr std::size_t fn(std::string_view name) {
  for (std::size_t i = 0; i < std::size(FORMULA_FUNCTIONS); ++i) {
    if (FORMULA_FUNCTIONS[i].name == name) return i;
  }
  // In a case label fn is evaluated at compile time, where a throw is not allowed, so a misspelt
  // name fails compilation.
  throw "not a formula function";
}

const StatementTable& table_for(const FaInputs& in, const PeriodKey& cursor) {
  // Only an Annual-form cursor reads the annual table; Quarter and Year forms read the quarterly
  // one.
  return cursor.form == PeriodForm::Annual ? in.annual : in.quarterly;
}

// Reads `count` cells from the cursor backwards, newest first; the first reason met is the result,
// else the sum of the values in the order read.
EvalResult sum_back(const StatementTable& table, std::string_view id, PeriodKey cursor, std::uint64_t count) {
  double sum = 0.0;
  // For example, a Q2 2023 cursor with count 4 reads Q2 2023, Q1 2023, Q4 2022 and Q3 2022. A
  // missing row or item stops the sum with its reason.
  for (std::uint64_t k = 0; k < count; ++k) {
    EvalResult r = lookup_item(table, id, cursor);
    if (!r.has_value()) return r;
    // The first value is taken as it is rather than added to 0.0, so a lone negative zero keeps
    // its sign.
    sum = k == 0 ? r.value : sum + r.value;
    cursor = step_back(cursor);
  }
  return EvalResult::of(sum);
}

EvalResult divide(double a, double b) {
  // Only an exact zero counts; a tiny divisor can still give an infinite quotient.
  if (b == 0.0) return EvalResult::because(Reason::ZeroDenominator);
  return EvalResult::of(a / b);
}

// Market functions read at the context period's snapshot, whatever the cursor.
EvalResult market_value(const RatioContext& ctx, std::size_t which) {
  auto row = market_at(ctx.inputs.market_data, snapshot_day(ctx));
  if (!row) return EvalResult::because(Reason::MissingMarket);
  if (which == fn("price")) return EvalResult::of(row->close);
  if (which == fn("shares")) return EvalResult::of(row->shares);
  // Any function other than price or shares gets close times shares.
  return EvalResult::of(row->close * row->shares);
}

EvalResult valuation_cap(const RatioContext& ctx) {
  // Only yearly frequency under next_year_end_listed differs; every other case is the ordinary
  // market cap at the snapshot day.
  if (ctx.frequency != Frequency::Year || ctx.profile.year_valuation != YearValuation::next_year_end_listed) {
    return market_value(ctx, fn("market_cap"));
  }
  // For year 2022 this takes the last market row up to the end of 2023, times the 2022 charter
  // capital divided by 10000.
  const std::int32_t next_year_end = period_end_day(PeriodKey::of_year(wrap_add(ctx.period.year, 1)));
  auto row = market_at(ctx.inputs.market_data, next_year_end);
  if (!row) return EvalResult::because(Reason::MissingMarket);
  // Capital is read at the context's year whatever the cursor, so prior() or year_ago() around
  // valuation_cap changes nothing.
  EvalResult capital = lookup_item(ctx.inputs.annual, kCharterCapital, PeriodKey::of_annual(ctx.period.year));
  if (!capital.has_value()) return capital;
  return EvalResult::of(row->close * capital.value / kParValuePerShare);
}

EvalResult eval_call(const Expr& node, RatioContext& ctx, const PeriodKey& cursor, AccumMode mode) {
  const FormulaFunction* f = find_formula_function(node.text);
  if (f == nullptr || f->arity != node.args.size()) {
    // A well-formed compiled tree never gets here; a mismatch is an internal fault, not a reason
    // about the data.
    throw InternalFault("compiled formula calls `" + node.text + "` wrongly");
  }
  const auto& a = node.args;
  const std::size_t which = static_cast<std::size_t>(f - FORMULA_FUNCTIONS);
  switch (which) {
    case fn("flow"):
      // flow, avg, end and single set the accumulation mode for their whole argument. prior and
      // year_ago move the cursor and keep the current mode.
      return eval_expr(a[0], ctx, cursor, AccumMode::Flow);
    case fn("avg"):
      return eval_expr(a[0], ctx, cursor, AccumMode::Avg);
    case fn("end"):
      return eval_expr(a[0], ctx, cursor, AccumMode::End);
    case fn("single"):
      return eval_expr(a[0], ctx, cursor, AccumMode::Single);
    case fn("prior"):
      return eval_expr(a[0], ctx, step_back(cursor), mode);
    case fn("year_ago"):
      return eval_expr(a[0], ctx, year_back(cursor), mode);
    case fn("pos"): {
      EvalResult x = eval_expr(a[0], ctx, cursor, mode);
      if (!x.has_value()) return x;
      return EvalResult::of(x.value > 0.0 ? 1.0 : 0.0);
    }
    case fn("nonneg"): {
      EvalResult x = eval_expr(a[0], ctx, cursor, mode);
      if (!x.has_value()) return x;
      return EvalResult::of(x.value >= 0.0 ? 1.0 : 0.0);
    }
    case fn("opt"): {
      EvalResult x = eval_expr(a[0], ctx, cursor, mode);
      // Only MissingInput becomes zero; InsufficientHistory, ZeroDenominator and the other reasons
      // still propagate.
      if (x.reason == Reason::MissingInput) return EvalResult::of(0.0);
      return x;
    }
    case fn("mag"): {
      EvalResult x = eval_expr(a[0], ctx, cursor, mode);
      if (!x.has_value()) return x;
      return EvalResult::of(std::fabs(x.value));
    }
    case fn("div"):
    case fn("min"):
    case fn("max"): {
      // The left operand is evaluated first, so its reason wins even when the right would also
      // fail.
      EvalResult x = eval_expr(a[0], ctx, cursor, mode);
      if (!x.has_value()) return x;
      EvalResult y = eval_expr(a[1], ctx, cursor, mode);
      if (!y.has_value()) return y;
      if (which == fn("div")) return divide(x.value, y.value);
      // A NaN second operand gives the first; ties give the second.
      if (std::isnan(y.value)) return x;
      // A NaN first operand also yields the second, since any comparison with NaN is false:
      // min(NaN, 3) gives 3.
      if (which == fn("min")) return x.value < y.value ? x : y;
      return x.value > y.value ? x : y;
    }
    case fn("by_frequency"):
      // Only the chosen branch is evaluated, so missing data in the other cannot fail the call.
      return eval_expr(ctx.frequency == Frequency::Year ? a[0] : a[1], ctx, cursor, mode);
    case fn("days_in_year"):
      return EvalResult::of(ctx.profile.days_in_year);
    case fn("market_cap"):
    case fn("price"):
    case fn("shares"):
      return market_value(ctx, which);
    case fn("valuation_cap"):
      return valuation_cap(ctx);
  }
  // Reached only if FORMULA_FUNCTIONS holds an entry that the switch has no case for.
  throw InternalFault("formula function `" + node.text + "` has no evaluation");
}

}  // namespace

// None gives empty text, and MissingInput appends the item, e.g.
// "MISSING_INPUT:BS_CHARTER_CAPITAL".
std::string reason_text(const EvalResult& r) {
  switch (r.reason) {
    case Reason::None:
      return {};
    case Reason::InsufficientHistory:
      return "INSUFFICIENT_HISTORY";
    case Reason::ZeroDenominator:
      return "ZERO_DENOMINATOR";
    case Reason::NotApplicable:
      return "NOT_APPLICABLE";
    case Reason::MissingMarket:
      return "MISSING_MARKET";
    case Reason::MissingInput:
      return "MISSING_INPUT:" + r.item;
  }
  return {};
}

// Q1 2023 steps to Q4 2022 and Q3 to Q2; Annual and Year forms step back one year with quarter 0.
PeriodKey step_back(const PeriodKey& c) noexcept {
  if (c.form == PeriodForm::Quarter) {
    if (c.quarter <= 1) return PeriodKey::of_quarter(wrap_sub(c.year, 1), 4);
    return PeriodKey::of_quarter(c.year, static_cast<std::uint8_t>(c.quarter - 1));
  }
  return {wrap_sub(c.year, 1), c.form, 0};
}

// Annual and quarter cursors move to the same period one year earlier, e.g. Q3 2023 to Q3 2022.
PeriodKey year_back(const PeriodKey& c) noexcept {
  switch (c.form) {
    case PeriodForm::Annual:
      return PeriodKey::of_annual(wrap_sub(c.year, 1));
    case PeriodForm::Quarter:
      return PeriodKey::of_quarter(wrap_sub(c.year, 1), c.quarter);
    case PeriodForm::Year:
      return PeriodKey::of_year(wrap_sub(c.year, 4));
  }
  return c;
}

EvalResult lookup_item(const StatementTable& table, std::string_view id, const PeriodKey& cursor) {
  // Rows of the annual table are keyed by Year-form keys, so an Annual cursor is converted before
  // the search. An absent row gives InsufficientHistory, while an absent column or a NaN cell
  // gives MissingInput naming the item.
  const PeriodKey row_key = cursor.form == PeriodForm::Annual ? PeriodKey::of_year(cursor.year) : cursor;
  auto row = table.period_index.find(row_key);
  if (row == table.period_index.end()) return EvalResult::because(Reason::InsufficientHistory);
  auto col = table.items.find(id);
  if (col == table.items.end()) return EvalResult::missing_input(id);
  const double v = col->second[row->second];
  if (std::isnan(v)) return EvalResult::missing_input(id);
  return EvalResult::of(v);
}

EvalResult item_value(const FaInputs& inputs, const Profile& profile, std::string_view id,
                      const PeriodKey& cursor, AccumMode mode) {
  const StatementTable& table = table_for(inputs, cursor);
  if (cursor.form == PeriodForm::Annual) {
    // Annual values are already whole-year flows; only an average reaches back a year.
    if (mode != AccumMode::Avg) return lookup_item(table, id, cursor);
    EvalResult r = sum_back(table, id, cursor, 2);
    if (!r.has_value()) return r;
    // For example, 100 this year and 80 the year before give 90.
    return EvalResult::of(r.value * 0.5);
  }
  switch (mode) {
    case AccumMode::Flow:
      return sum_back(table, id, cursor, 4);  // trailing twelve months
    case AccumMode::Avg: {
      const std::uint64_t n = profile.quarter_avg_points;
      // A zero point count yields a NaN value, not a reason.
      if (n == 0) return EvalResult::of(std::numeric_limits<double>::quiet_NaN());
      EvalResult r = sum_back(table, id, cursor, n);
      if (!r.has_value()) return r;
      // With n = 5 this averages the cursor's quarter and the four before it.
      return EvalResult::of(r.value / static_cast<double>(n));
    }
    case AccumMode::End:
    case AccumMode::Single:
      return lookup_item(table, id, cursor);
  }
  return lookup_item(table, id, cursor);
}

EvalResult eval_expr(const Expr& node, RatioContext& ctx, const PeriodKey& cursor, AccumMode mode) {
  switch (node.kind) {
    case ExprKind::Number:
      return EvalResult::of(node.number);
    case ExprKind::Item:
      return item_value(ctx.inputs, ctx.profile, node.text, cursor, mode);
    case ExprKind::RatioRef:
      // A referenced ratio is evaluated at the context's own period, ignoring cursor and mode, so
      // prior() around a ratio reference still gives this period's value.
      return eval_ratio(ctx, node.text);
    case ExprKind::Neg: {
      EvalResult x = eval_expr(node.child(), ctx, cursor, mode);
      if (!x.has_value()) return x;
      return EvalResult::of(-x.value);
    }
    case ExprKind::Binary: {
      // The left side is evaluated before the right, so a reason on the left wins.
      EvalResult l = eval_expr(node.left(), ctx, cursor, mode);
      if (!l.has_value()) return l;
      EvalResult r = eval_expr(node.right(), ctx, cursor, mode);
      if (!r.has_value()) return r;
      switch (node.op) {
        case BinaryOp::Add:
          return EvalResult::of(l.value + r.value);
        case BinaryOp::Sub:
          return EvalResult::of(l.value - r.value);
        case BinaryOp::Mul:
          return EvalResult::of(l.value * r.value);
        case BinaryOp::Div:
          return divide(l.value, r.value);
      }
      break;
    }
    case ExprKind::Call:
      return eval_call(node, ctx, cursor, mode);
    case ExprKind::Text:
    case ExprKind::DefineRef:
      // Text and DefineRef nodes are not evaluated; meeting one throws InternalFault.
      break;
  }
  throw InternalFault("compiled formula holds a node the evaluator cannot read");
}

EvalResult eval_ratio(RatioContext& ctx, std::string_view id) {
  auto found = ctx.registry.ratio_index.find(id);
  // An id that is not in the registry counts as not applicable rather than as an error.
  if (found == ctx.registry.ratio_index.end()) return EvalResult::because(Reason::NotApplicable);
  const std::size_t index = found->second;
  // The bound check covers a context whose memo was never sized; the resize below grows it on
  // demand.
  if (index < ctx.memo.size() && ctx.memo[index]) return *ctx.memo[index];

  EvalResult result;
  const Expr* tree = formula_for(ctx.registry, index, ctx.inputs.template_code, ctx.profile_name);
  if (tree == nullptr) {
    result = EvalResult::because(Reason::NotApplicable);
  } else {
    PeriodKey cursor = ctx.period;
    // Yearly frequency reads the annual statements of the period's year. With q4_from_annual, Q4
    // 2023 also reads the 2023 annual row if one exists; otherwise the period itself is the
    // cursor.
    if (ctx.frequency == Frequency::Year) {
      cursor = PeriodKey::of_annual(ctx.period.year);
    } else if (ctx.profile.q4_from_annual && ctx.period.form == PeriodForm::Quarter &&
               ctx.period.quarter == 4 &&
               ctx.inputs.annual.period_index.count(PeriodKey::of_year(ctx.period.year)) != 0) {
      cursor = PeriodKey::of_annual(ctx.period.year);
    }
    // The starting mode is End, so a bare item reads one cell unless flow or avg wraps it.
    result = eval_expr(*tree, ctx, cursor, AccumMode::End);
  }
  if (index >= ctx.memo.size()) ctx.memo.resize(index + 1);
  // Reasons are memoised as well as values, so a NotApplicable ratio is looked up once per period.
  ctx.memo[index] = result;
  return result;
}

std::int32_t snapshot_day(const RatioContext& ctx) noexcept {
  const PeriodKey& p = ctx.period;
  // Otherwise the snapshot is the end of the following quarter plus the lag. Q2 2023 gives the end
  // of Q3 2023; Q4 and annual or Year periods give the end of Q1 of the next year.
  if (ctx.profile.snapshot == Snapshot::period_end) return period_end_day(p);
  PeriodKey next = p.form == PeriodForm::Quarter && p.quarter < 4
                       ? PeriodKey::of_quarter(p.year, static_cast<std::uint8_t>(p.quarter + 1))
                       : PeriodKey::of_quarter(wrap_add(p.year, 1), 1);
  return wrap_add(period_end_day(next), ctx.profile.snapshot_lag_days);
}

std::optional<MarketRow> market_at(const std::optional<MarketData>& market, std::int32_t day) {
  if (!market) return std::nullopt;
  // The day is capped at as_of, then the last row on or before it is taken. For example, days {10,
  // 20, 30} with target 25 give the row of day 20, and target 5 gives none.
  const std::int32_t target = std::min(market->as_of, day);
  auto it = std::upper_bound(market->days.begin(), market->days.end(), target);
  if (it == market->days.begin()) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - market->days.begin()) - 1;
  // A NaN close or shares gives no row; there is no fallback to an earlier day.
  if (std::isnan(market->close[i]) || std::isnan(market->shares[i])) return std::nullopt;
  return MarketRow{market->close[i], market->shares[i]};
}

}  // namespace kd::fa
