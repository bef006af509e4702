// Return functions: holding-period, mean and annualised returns, time- and money-weighted returns, fund unit
// returns and reports.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/numtext.hpp"
#include "portfolio/args.hpp"
#include "portfolio/handlers.hpp"
#include "portfolio/irr.hpp"

namespace kd::portfolio::handlers {

namespace {

// Actual/365: the year of every annualisation here.
constexpr double kDaysPerYear = 365.0;

// Per-period returns of a fund unit, distributions reinvested at the NAV of their ex-date.
struct PeriodReturns {
  // total is (NAV + distribution) over the previous NAV minus 1, price is the NAV change alone and
  // income is the distribution over the previous NAV. So total equals price plus income up to
  // rounding, and each vector holds one entry per period.
  std::vector<double> total;
  std::vector<double> price;
  std::vector<double> income;
};

// Expects a non-empty nav and a dist at least as long as nav; nav.size() - 1 wraps on an empty
// span. Both callers here check for at least two NAVs and read distributions at nav's length,
// default 0. Example: NAV 100 then 102 with a distribution of 1 gives total 0.03, price 0.02 and
// income 0.01.
Result<PeriodReturns> period_returns(std::span<const double> nav, std::span<const double> dist) {
  // Written as !(v > 0) so that a NaN NAV is refused along with zero and negative ones.
  if (std::any_of(nav.begin(), nav.end(), [](double v) { return !(v > 0.0); })) {
    return input_data_error("`nav` phải dương");
  }
  PeriodReturns out;
  const std::size_t periods = nav.size() - 1;
  out.total.reserve(periods);
  out.price.reserve(periods);
  out.income.reserve(periods);
  // The distribution of the first date falls before the first period and is never used.
  for (std::size_t i = 1; i < nav.size(); ++i) {
    out.total.push_back((nav[i] + dist[i]) / nav[i - 1] - 1.0);
    out.price.push_back(nav[i] / nav[i - 1] - 1.0);
    out.income.push_back(dist[i] / nav[i - 1]);
  }
  return out;
}

// The trailing windows of a fund report; the exponent annualises a window's total return (one
// over its number of years).
struct TrailingWindow {
  // months sets how far back from the last date the window starts. key is the field name in the
  // report.
  std::int64_t months;
  const char* key;
  double exponent;
};
// Each window's exponent is fixed by its length in years, not by the days between the chosen start
// and the last date. A 36-month window takes the cube root of 1 + total.
constexpr TrailingWindow kTrailingWindows[] = {
    {12, "m12", 1.0},
    {36, "m36", 1.0 / 3.0},
    {60, "m60", 0.2},
};

// Spans only view the caller's vectors, so those vectors must outlive the series. In fund_report
// they are the parsed arguments and the period returns, all local to the call.
struct ReportSeries {
  std::span<const DayNumber> dates;
  std::span<const double> nav;
  std::span<const double> total_returns;  // one per period, dates.size() - 1 of them
};

// The returns of the window from date s to the last date.
Json report_window(const ReportSeries& series, std::size_t s, bool annualise, double exponent) {
  // s must not exceed last. With s == last no period is compounded, so total and capital are both
  // 0.
  const std::size_t last = series.dates.size() - 1;
  double growth = 1.0;
  // Period i runs from date i to date i + 1, so dates s through last cover periods s through last
  // - 1. Compounding the total returns reinvests every distribution inside the window.
  for (std::size_t i = s; i < last; ++i) growth *= 1.0 + series.total_returns[i];
  const double total = growth - 1.0;
  const double capital = series.nav[last] / series.nav[s] - 1.0;
  Json out = Json::object();
  out["start"] = series.dates[s];
  out["end"] = series.dates[last];
  out["total_return"] = json_number(total);
  out["capital_return"] = json_number(capital);
  // Income is total minus capital, so it also carries the cross term of compounding. For example,
  // total 0.21 and capital 0.10 give income 0.11.
  out["income_return"] = json_number(total - capital);
  // When annualise is false the field is JSON null rather than absent.
  out["average_annual_total_return"] =
      annualise ? json_number(std::pow(1.0 + total, exponent) - 1.0) : Json(nullptr);
  return out;
}

}  // namespace

// Every argument is read before p0 is checked, so a missing or malformed p1 or income is reported
// ahead of a non-positive p0. Example: p0 100, p1 110 and income 5 give hpr 0.15, capital_gain
// 0.10 and income_yield 0.05.
Result<Json> hpr(const Json& args, const FunctionSpec& row) {
  const Result<double> p0 = arg_number(args, "p0");
  if (!p0) return p0.error();
  const Result<double> p1 = arg_number(args, "p1");
  if (!p1) return p1.error();
  const Result<double> income = arg_number_or_default(args, row, "income");
  if (!income) return income.error();
  if (*p0 <= 0.0) return input_data_error("`p0` phải dương");
  Json out = Json::object();
  out["hpr"] = json_number(((*p1 - *p0) + *income) / *p0);
  out["capital_gain"] = json_number((*p1 - *p0) / *p0);
  out["income_yield"] = json_number(*income / *p0);
  return out;
}

Result<Json> mean_return(const Json& args, const FunctionSpec& row) {
  const Result<std::vector<double>> returns = arg_numbers(args, "returns");
  if (!returns) return returns.error();
  // Emptiness is refused before kind is read, so an empty list with an unknown kind reports the
  // empty list.
  if (returns->empty()) return input_data_error("`returns` rỗng");
  const Result<std::string> kind = arg_string_or_default(args, row, "kind");
  if (!kind) return kind.error();
  const auto n = static_cast<double>(returns->size());
  // Run only for the geometric and harmonic kinds. A return of -100% or worse makes log(1 + r)
  // undefined or 1/(1 + r) infinite.
  const auto wiped_out = [&returns] {
    return std::any_of(returns->begin(), returns->end(), [](double r) { return r <= -1.0; });
  };
  double value = 0.0;
  if (*kind == "arithmetic") {
    double sum = 0.0;
    for (double r : *returns) sum += r;
    value = sum / n;
  } else if (*kind == "geometric") {
    if (wiped_out()) return input_data_error("trung bình nhân cần mọi lợi suất > −100%");
    double sum = 0.0;
    // Geometric mean through logs. Returns 0.1 and -0.1 give exp(log(0.99)/2) - 1 ≈ -0.0050, while
    // the arithmetic mean is 0.
    for (double r : *returns) sum += std::log(1.0 + r);
    value = std::exp(sum / n) - 1.0;
  } else if (*kind == "harmonic") {
    if (wiped_out()) return input_data_error("trung bình điều hoà cần mọi lợi suất > −100%");
    double sum = 0.0;
    for (double r : *returns) sum += 1.0 / (1.0 + r);
    // Harmonic mean of the growth factors. With 0.1 and -0.1 the reciprocals sum to about 2.0202,
    // giving 2/2.0202 - 1 ≈ -0.0100.
    value = n / sum - 1.0;
  } else {
    return invalid_parameter_error("kind phải là arithmetic, geometric hoặc harmonic, không phải `" + *kind +
                                   "`");
  }
  Json out = Json::object();
  out["value"] = json_number(value);
  return out;
}

Result<Json> annualize(const Json& args, const FunctionSpec& /*row*/) {
  const Result<double> r = arg_number(args, "r");
  if (!r) return r.error();
  const Result<std::optional<double>> days = arg_optional_number(args, "days");
  if (!days) return days.error();
  const Result<std::optional<double>> per_year = arg_optional_number(args, "per_year");
  if (!per_year) return per_year.error();
  double exponent = 0.0;
  // Exactly one of the two must be given and positive; giving both, giving neither, or giving a
  // NaN lands in the error. Example: r 0.02 over 73 days gives exponent 5 and a value of 1.02^5 -
  // 1 ≈ 0.1041.
  if (days->has_value() && !per_year->has_value() && **days > 0.0) {
    exponent = kDaysPerYear / **days;
  } else if (per_year->has_value() && !days->has_value() && **per_year > 0.0) {
    exponent = **per_year;
  } else {
    return invalid_parameter_error("truyền đúng một trong `days` (> 0) hoặc `per_year` (> 0)");
  }
  Json out = Json::object();
  out["value"] = json_number(std::pow(1.0 + *r, exponent) - 1.0);
  out["exponent"] = json_number(exponent);
  return out;
}

Result<Json> twr(const Json& args, const FunctionSpec& row) {
  const Result<std::vector<DayNumber>> dates = arg_dates(args, "dates");
  if (!dates) return dates.error();
  const Result<std::vector<double>> values = arg_numbers(args, "values");
  if (!values) return values.error();
  const std::size_t n = dates->size();
  if (n < 2 || values->size() != n)
    return input_data_error("`dates` và `values` cần cùng độ dài, ít nhất 2 ngày");
  // flows must match the dates' length; when left out they default to zeros.
  const Result<std::vector<double>> flows = arg_numbers_of_len(args, "flows", n, 0.0);
  if (!flows) return flows.error();

  // Values are taken just before each day's flow, so the last day's flow never enters.
  std::vector<double> returns(n - 1);
  for (std::size_t k = 1; k < n; ++k) {
    // A subperiod starts from the previous day's value plus that day's flow. Example: values 100,
    // 105, 220 with flows 0, 100, 0 give returns 0.05 and 220/205 - 1 ≈ 0.0732, for a TWR of about
    // 0.1268.
    const double start = (*values)[k - 1] + (*flows)[k - 1];
    // !(start > 0) also catches NaN. k is the 1-based number of the failing subperiod.
    if (!(start > 0.0)) {
      return input_data_error("giá trị đầu kỳ con thứ " + uint_text(k) +
                              " (giá trị trước dòng tiền + dòng tiền) phải dương");
    }
    returns[k - 1] = (*values)[k] / start - 1.0;
  }
  double growth = 1.0;
  for (double r : returns) growth *= 1.0 + r;
  const double total = growth - 1.0;

  // The mode is read only after the returns, so bad values are reported ahead of an unknown mode.
  const Result<std::string> mode = arg_string_or_default(args, row, "annualize");
  if (!mode) return mode.error();
  const double days = days_between(dates->front(), dates->back());
  std::optional<double> annualized;
  // auto annualises only a span of at least 365 days. Example: total 0.21 over 730 days gives
  // 1.21^0.5 - 1 = 0.10.
  if (*mode == "always" || (*mode == "auto" && days >= kDaysPerYear)) {
    annualized = std::pow(1.0 + total, kDaysPerYear / days) - 1.0;
  } else if (*mode != "never" && *mode != "auto") {
    return invalid_parameter_error("annualize phải là auto, always hoặc never, không phải `" + *mode + "`");
  }
  Json out = Json::object();
  out["twr"] = json_number(total);
  out["annualized"] = json_number_or(annualized, nullptr);
  out["days"] = json_number(days);  // a float, so it reads back as 365.0
  out["subperiod_returns"] = json_numbers(returns);
  return out;
}

Result<Json> irr(const Json& args, const FunctionSpec& /*row*/) {
  const Result<std::vector<double>> flows = arg_numbers(args, "flows");
  if (!flows) return flows.error();
  // The solve runs before per_year is read, so a solver failure is reported first.
  const Result<double> rate = irr_solve(*flows);
  if (!rate) return rate.error();
  const Result<std::optional<double>> per_year = arg_optional_number(args, "per_year");
  if (!per_year) return per_year.error();
  std::optional<double> annualized;
  if (per_year->has_value()) {
    if (!(**per_year > 0.0)) return invalid_parameter_error("`per_year` phải dương");
    // Compounds the per-period rate. 0.01 per month with per_year 12 gives about 0.1268.
    annualized = std::pow(*rate + 1.0, **per_year) - 1.0;
  }
  Json out = Json::object();
  out["irr"] = json_number(*rate);
  out["annualized"] = json_number_or(annualized, nullptr);
  return out;
}

Result<Json> xirr(const Json& args, const FunctionSpec& /*row*/) {
  const Result<std::vector<double>> flows = arg_numbers(args, "flows");
  if (!flows) return flows.error();
  // Plain numbers, not arg_dates: several flows may share a day.
  const Result<std::vector<double>> dates = arg_numbers(args, "dates");
  if (!dates) return dates.error();
  if (flows->size() < 2 || dates->size() != flows->size()) {
    return input_data_error("`dates` và `flows` cần cùng độ dài, ít nhất 2");
  }
  std::vector<DayNumber> days;
  days.reserve(dates->size());
  for (double date : *dates) {
    const DayNumber day = to_day_number(date);
    // Only a strict decrease is refused; equal consecutive days are kept in order.
    if (!days.empty() && day < days.back())
      return input_data_error("`dates` phải tăng dần (có thể trùng ngày)");
    days.push_back(day);
  }
  const Result<double> rate = xirr_solve(days, *flows);
  if (!rate) return rate.error();
  Json out = Json::object();
  out["xirr"] = json_number(*rate);
  return out;
}

Result<Json> nav_return(const Json& args, const FunctionSpec& /*row*/) {
  const Result<std::vector<double>> nav = arg_numbers(args, "nav");
  if (!nav) return nav.error();
  if (nav->size() < 2) return input_data_error("`nav` cần ít nhất 2 giá trị");
  const Result<std::vector<double>> distributions =
      arg_numbers_of_len(args, "distributions", nav->size(), 0.0);
  if (!distributions) return distributions.error();
  const Result<PeriodReturns> periods = period_returns(*nav, *distributions);
  if (!periods) return periods.error();
  double growth = 1.0;
  // total_return compounds the per-period total returns, reinvesting distributions. price_return
  // below compares the first and last NAV directly.
  for (double r : periods->total) growth *= 1.0 + r;
  Json out = Json::object();
  out["returns"] = json_numbers(periods->total);
  out["price_returns"] = json_numbers(periods->price);
  out["income_returns"] = json_numbers(periods->income);
  out["total_return"] = json_number(growth - 1.0);
  out["price_return"] = json_number(nav->back() / nav->front() - 1.0);
  return out;
}

Result<Json> net_return_chain(const Json& args, const FunctionSpec& row) {
  const Result<double> gross = arg_number(args, "gross");
  if (!gross) return gross.error();
  const Result<double> debt_ratio = arg_number_or_default(args, row, "debt_ratio");
  if (!debt_ratio) return debt_ratio.error();
  const double d = *debt_ratio;
  // d stays below 1 so 1 - d is positive. The negated form also refuses NaN.
  if (!(d >= 0.0 && d < 1.0)) return invalid_parameter_error("`debt_ratio` phải trong [0, 1)");
  const Result<double> expense = arg_number_or_default(args, row, "expense");
  if (!expense) return expense.error();
  const Result<double> borrow_rate = arg_number_or_default(args, row, "borrow_rate");
  if (!borrow_rate) return borrow_rate.error();
  const Result<double> tax = arg_number_or_default(args, row, "tax");
  if (!tax) return tax.error();
  const Result<double> inflation = arg_number_or_default(args, row, "inflation");
  if (!inflation) return inflation.error();

  // Example chain: gross 0.10 and expense 0.01 give net 0.09. With d 0.5 and borrow 0.04, levered
  // is 0.05 × 1 + 0.09 = 0.14. Tax 0.2 gives 0.112, and inflation 0.03 gives 1.112/1.03 - 1 ≈
  // 0.0796.
  const double net = *gross - *expense;
  // d/(1 - d) is debt per unit of equity. Each unit of debt earns the net return minus the
  // borrowing rate on top of the equity's own net return.
  const double levered = (net - *borrow_rate) * (d / (1.0 - d)) + net;
  const double after_tax = levered * (1.0 - *tax);
  const double real = (after_tax + 1.0) / (*inflation + 1.0) - 1.0;
  Json out = Json::object();
  out["gross"] = json_number(*gross);
  out["net"] = json_number(net);
  out["levered"] = json_number(levered);
  out["after_tax"] = json_number(after_tax);
  out["real"] = json_number(real);
  return out;
}

Result<Json> fund_report(const Json& args, const FunctionSpec& /*row*/) {
  const Result<std::vector<DayNumber>> dates = arg_dates(args, "dates");
  if (!dates) return dates.error();
  const Result<std::vector<double>> nav = arg_numbers(args, "nav");
  if (!nav) return nav.error();
  const std::size_t n = nav->size();
  if (n < 2 || dates->size() != n) return input_data_error("`dates` và `nav` cần cùng độ dài, ít nhất 2");
  const Result<std::vector<double>> distributions = arg_numbers_of_len(args, "distributions", n, 0.0);
  if (!distributions) return distributions.error();
  const Result<PeriodReturns> periods = period_returns(*nav, *distributions);
  if (!periods) return periods.error();
  const ReportSeries series{*dates, *nav, periods->total};
  const std::size_t last = n - 1;

  Json out = Json::object();
  for (const TrailingWindow& window : kTrailingWindows) {
    // The window's start target is the last date moved back by the window's months.
    const DayNumber target = add_months((*dates)[last], -window.months);
    std::optional<std::size_t> start;
    // Walks the indices from last down to 0; starting at last + 1 with s-- > 0 avoids unsigned
    // wrap-around. It keeps the highest index whose date is not after the target. When no date
    // reaches that far back the window is null.
    for (std::size_t s = last + 1; s-- > 0;) {
      if ((*dates)[s] <= target) {
        start = s;
        break;
      }
    }
    out[window.key] = start ? report_window(series, *start, true, window.exponent) : Json(nullptr);
  }
  const double days = days_between(dates->front(), dates->back());
  // Since inception is annualised only when the first and last dates are at least 365 days apart.
  // The exponent 365/days is passed either way but applied only then.
  out["since_inception"] = report_window(series, 0, days >= kDaysPerYear, kDaysPerYear / days);

  // The cost figures need the fund's size; without it their arguments are not read at all.
  if (arg_value(args, "aum") != nullptr) {
    const Result<std::vector<double>> aum = arg_numbers(args, "aum");
    if (!aum) return aum.error();
    // Every AUM value must be positive; !(v > 0) also refuses NaN.
    if (aum->size() != n || std::any_of(aum->begin(), aum->end(), [](double v) { return !(v > 0.0); })) {
      return input_data_error("`aum` cần cùng độ dài với `nav`, giá trị dương");
    }
    double sum = 0.0;
    for (double v : *aum) sum += v;
    // A plain average over all n dates, each date weighing the same.
    const double average = sum / static_cast<double>(n);
    const Result<std::optional<double>> expenses = arg_optional_number(args, "expenses");
    if (!expenses) return expenses.error();
    // Expenses over average AUM, scaled to a 365-day year by the series' span. Example: expenses
    // 2, average 100 and 730 days give 0.02 × 0.5 = 0.01.
    if (expenses->has_value()) out["expense_ratio"] = json_number(**expenses / average * kDaysPerYear / days);
    const Result<std::optional<double>> buys = arg_optional_number(args, "buys");
    if (!buys) return buys.error();
    const Result<std::optional<double>> sells = arg_optional_number(args, "sells");
    if (!sells) return sells.error();
    if (buys->has_value() && sells->has_value()) {
      // Buys plus sells over twice the average AUM, not annualised. Buys 30, sells 50 and average
      // 100 give 0.4. It is written only when both trade totals are given.
      out["turnover"] = json_number((**buys + **sells) / (average + average));
    }
    // Written whenever aum is given, even with no expenses or trades.
    out["average_aum"] = json_number(average);
  }
  return out;
}

}  // namespace kd::portfolio::handlers
