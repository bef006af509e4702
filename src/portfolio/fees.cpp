// Fund investor fees: purchases, first-in first-out redemptions with fees and sale tax, and the investor's
// return.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/numtext.hpp"
#include "portfolio/args.hpp"
#include "portfolio/handlers.hpp"
#include "portfolio/irr.hpp"
#include "portfolio/qp.hpp"

namespace kd::portfolio::handlers {

namespace {

// Units at or below this count as nothing: a lot that small is dropped, a sale that small takes
// nothing, and a sale stops once no more than this is left to sell.
constexpr double kDustUnits = 1e-12;
// A sale may ask this much (relative) above the units held, so that selling "everything" as the
// caller summed it is not refused over the rounding of the lots' units.
constexpr double kOversellTolerance = 1.000000000001;

// One redemption-fee step: `fee` applies from `min_days` days held on.
struct FeeTier {
  double min_days;
  double fee;
};

// What every sale of the call is charged.
struct FeeSchedule {
  std::vector<FeeTier> tiers;  // by min_days ascending; equal minima in the order given
  double sale_tax;
  std::int64_t exempt_months;  // lots held this many months sell tax-free; none when <= 0
};

struct FundTrade {
  DayNumber date;
  double value;  // đồng paid for a purchase, units asked for a sale
  bool is_buy;
  std::size_t index;  // position in `trades`
};

struct FundLot {
  DayNumber date;  // NAV date of the purchase
  double units;
};

struct Charges {
  double gross = 0.0;
  double fee = 0.0;
  double tax = 0.0;
};

Result<std::vector<FeeTier>> parse_fee_tiers(const Matrix& rows) {
  std::vector<FeeTier> tiers;
  tiers.reserve(rows.size());
  for (const std::vector<double>& row : rows) {
    if (row.size() != 2 || !(row[0] >= 0.0) || !(row[1] >= 0.0 && row[1] < 1.0)) {
      return invalid_parameter_error(
          "mỗi bậc `redemption_fee` là [số ngày nắm giữ tối thiểu, phí trong [0, 1)]");
    }
    tiers.push_back({row[0], row[1]});
  }
  std::stable_sort(tiers.begin(), tiers.end(), [](const FeeTier& a, const FeeTier& b) {
    return total_order_key(a.min_days) < total_order_key(b.min_days);
  });
  return tiers;
}

// Days from `from` to `to` as a double, exact for any two day numbers (the difference of two
// saturated dates does not fit 64 bits).
double days_between(DayNumber from, DayNumber to) {
  return static_cast<double>(static_cast<__int128>(to) - static_cast<__int128>(from));
}

// Gross value, redemption fee and sale tax of selling `units` at `nav` on `sold` out of a lot bought
// on `bought`.
Charges sale_charges(double units, double nav, const FeeSchedule& schedule, DayNumber bought,
                     DayNumber sold) {
  Charges out;
  out.gross = units * nav;
  const double held = days_between(bought, sold);
  double rate = 0.0;
  for (const FeeTier& tier : schedule.tiers) {
    if (tier.min_days <= held) rate = tier.fee;
  }
  out.fee = rate * out.gross;
  // add_months saturates, so a waiver of any length ends on a date that exists (or never comes).
  const bool exempt = schedule.exempt_months > 0 && sold >= add_months(bought, schedule.exempt_months);
  out.tax = exempt ? 0.0 : schedule.sale_tax * out.gross;
  return out;
}

std::string order_prefix(std::size_t index) { return "lệnh " + uint_text(index) + ": "; }

// A positive, finite number under `key` of an order, or none.
std::optional<double> positive_member(const Json& order, std::string_view key) {
  const auto it = order.find(key);
  if (it == order.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

Result<std::vector<FundTrade>> parse_trades(const Json& trades) {
  if (!trades.is_array()) return invalid_parameter_error("`trades` phải là mảng đối tượng");
  std::vector<FundTrade> out;
  out.reserve(trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const Json& order = trades[i];
    const auto date = order.is_object() ? order.find("date") : order.end();
    if (!order.is_object() || date == order.end() || !date->is_number()) {
      return input_data_error(order_prefix(i) + "thiếu `date`");
    }
    const auto side = order.find("side");
    const bool is_buy =
        side != order.end() && side->is_string() && side->get_ref<const std::string&>() == "buy";
    const bool is_sell =
        side != order.end() && side->is_string() && side->get_ref<const std::string&>() == "sell";
    if (!is_buy && !is_sell) return input_data_error(order_prefix(i) + "`side` phải là buy hoặc sell");
    const std::optional<double> value = positive_member(order, is_buy ? "amount" : "units");
    if (!value) {
      return input_data_error(order_prefix(i) + "lệnh mua cần `amount` > 0, lệnh bán cần `units` > 0");
    }
    out.push_back({to_day_number(date->get<double>()), *value, is_buy, i});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FundTrade& a, const FundTrade& b) { return a.date < b.date; });
  return out;
}

double units_of(const std::deque<FundLot>& lots) {
  double sum = -0.0;
  for (const FundLot& lot : lots) sum += lot.units;
  return sum;
}

Json flow_objects(std::span<const DayNumber> dates, std::span<const double> amounts) {
  Json out = Json::array();
  for (std::size_t i = 0; i < dates.size(); ++i) {
    Json flow = Json::object();
    flow["date"] = dates[i];
    flow["amount"] = json_number(amounts[i]);
    out.push_back(std::move(flow));
  }
  return out;
}

// The investor's money-weighted return over the flows, when they make one: dates that never go
// back, and money received at least once.
std::optional<double> money_weighted_return(std::span<const DayNumber> dates,
                                            std::span<const double> amounts) {
  if (dates.empty() || !std::is_sorted(dates.begin(), dates.end())) return std::nullopt;
  if (std::none_of(amounts.begin(), amounts.end(), [](double a) { return a > 0.0; })) return std::nullopt;
  // Flows with no rate, or with several, give the investor no return rather than an error.
  const Result<double> rate = xirr_solve(dates, amounts);
  if (!rate) return std::nullopt;
  return *rate;
}

}  // namespace

Result<Json> fund_investor(const Json& args, const FunctionSpec& row) {
  const Result<std::vector<DayNumber>> nav_dates = arg_dates(args, "nav_dates");
  if (!nav_dates) return nav_dates.error();
  const Result<std::vector<double>> nav = arg_numbers(args, "nav");
  if (!nav) return nav.error();
  if (nav->size() != nav_dates->size() || nav->empty() ||
      std::any_of(nav->begin(), nav->end(), [](double v) { return v <= 0.0; })) {
    return input_data_error("`nav_dates` và `nav` cần cùng độ dài, NAV dương");
  }
  const Result<double> subscription_fee = arg_number_or_default(args, row, "subscription_fee");
  if (!subscription_fee) return subscription_fee.error();
  FeeSchedule schedule;
  if (arg_value(args, "redemption_fee") != nullptr) {
    const Result<Matrix> rows = arg_matrix(args, "redemption_fee");
    if (!rows) return rows.error();
    Result<std::vector<FeeTier>> tiers = parse_fee_tiers(*rows);
    if (!tiers) return std::move(tiers).error();
    schedule.tiers = std::move(tiers).value();
  }
  const Result<double> exempt_years = arg_number_or_default(args, row, "tax_exempt_years");
  if (!exempt_years) return exempt_years.error();
  const Result<double> sale_tax = arg_number_or_default(args, row, "sale_tax");
  if (!sale_tax) return sale_tax.error();
  schedule.sale_tax = *sale_tax;
  // Whole months, rounded half away from zero and saturated like a date, so that a waiver of any
  // length stays a waiver of that length and never wraps around.
  schedule.exempt_months = to_day_number(*exempt_years * 12.0);
  if (!(*subscription_fee >= 0.0 && *subscription_fee < 1.0) || !(*exempt_years >= 0.0) ||
      !(*sale_tax >= 0.0 && *sale_tax < 1.0)) {
    return invalid_parameter_error("phí mua, thuế trong [0, 1); số năm miễn thuế không âm");
  }
  const Result<const Json*> trades_value = arg_trades(args);
  if (!trades_value) return trades_value.error();
  const Result<std::vector<FundTrade>> trades = parse_trades(**trades_value);
  if (!trades) return trades.error();

  std::deque<FundLot> lots;
  std::vector<DayNumber> flow_dates;
  std::vector<double> flow_amounts;
  Json sells = Json::array();
  double invested = 0.0;
  double received = 0.0;
  double fees_paid = 0.0;
  double taxes_paid = 0.0;
  for (const FundTrade& trade : *trades) {
    const auto at = std::lower_bound(nav_dates->begin(), nav_dates->end(), trade.date);
    if (at == nav_dates->end()) {
      return input_data_error(order_prefix(trade.index) + "không có NAV từ ngày đặt lệnh trở đi");
    }
    const DayNumber date = *at;
    const double price = (*nav)[static_cast<std::size_t>(at - nav_dates->begin())];
    if (trade.is_buy) {
      const double amount = trade.value;
      lots.push_back({date, amount * (1.0 - *subscription_fee) / price});
      flow_dates.push_back(date);
      flow_amounts.push_back(-amount);
      fees_paid += *subscription_fee * amount;
      invested += amount;
      continue;
    }
    const double asked = trade.value;
    const double held = units_of(lots);
    if (asked > held * kOversellTolerance) {
      return input_data_error(order_prefix(trade.index) + "bán " + plain_number(asked) +
                              " đơn vị nhưng chỉ nắm giữ " + plain_number(held));
    }
    Charges sale;
    if (asked > kDustUnits) {
      double left = asked;
      while (left > kDustUnits && !lots.empty()) {
        FundLot& oldest = lots.front();
        const double take = std::min(left, oldest.units);
        const Charges part = sale_charges(take, price, schedule, oldest.date, date);
        sale.gross += part.gross;
        sale.fee += part.fee;
        sale.tax += part.tax;
        oldest.units -= take;
        if (oldest.units <= kDustUnits) lots.pop_front();
        left -= take;
      }
    }
    const double net = sale.gross - sale.fee - sale.tax;
    flow_dates.push_back(date);
    flow_amounts.push_back(net);
    Json row = Json::object();
    row["date"] = date;
    row["units"] = json_number(asked);
    row["nav"] = json_number(price);
    row["gross"] = json_number(sale.gross);
    row["fee"] = json_number(sale.fee);
    row["tax"] = json_number(sale.tax);
    row["net"] = json_number(net);
    sells.push_back(std::move(row));
    taxes_paid += sale.tax;
    received += net;
    fees_paid += sale.fee;
  }

  // Read last: orders are all processed whatever the valuation date.
  const Result<std::optional<double>> requested = arg_optional_number(args, "valuation_date");
  if (!requested) return requested.error();
  const DayNumber valuation_day = requested->has_value() ? to_day_number(**requested) : nav_dates->back();
  const auto after = std::upper_bound(nav_dates->begin(), nav_dates->end(), valuation_day);
  if (after == nav_dates->begin()) return input_data_error("không có NAV tại hoặc trước `valuation_date`");
  const DayNumber value_date = *(after - 1);
  const double value_nav = (*nav)[static_cast<std::size_t>(after - nav_dates->begin()) - 1];
  const double units_held = units_of(lots);
  Charges liquidation;
  double liquidation_value = 0.0;
  for (const FundLot& lot : lots) {
    const Charges part = sale_charges(lot.units, value_nav, schedule, lot.date, value_date);
    liquidation_value += part.gross - part.fee - part.tax;
    liquidation.fee += part.fee;
    liquidation.tax += part.tax;
  }
  if (units_held > 0.0) {
    flow_dates.push_back(value_date);
    flow_amounts.push_back(liquidation_value);
  }

  Json out = Json::object();
  out["units_held"] = json_number(units_held);
  out["valuation_date"] = value_date;
  out["market_value"] = json_number(value_nav * units_held);
  out["liquidation_value"] = json_number(liquidation_value);
  out["liquidation_fee"] = json_number(liquidation.fee);
  out["liquidation_tax"] = json_number(liquidation.tax);
  out["invested"] = json_number(invested);
  out["received"] = json_number(received);
  out["fees_paid"] = json_number(fees_paid);
  out["taxes_paid"] = json_number(taxes_paid);
  out["profit"] = json_number(liquidation_value + received - invested);
  out["mwr"] = json_number_or(money_weighted_return(flow_dates, flow_amounts), nullptr);
  out["sells"] = std::move(sells);
  out["flows"] = flow_objects(flow_dates, flow_amounts);
  return out;
}

}  // namespace kd::portfolio::handlers
