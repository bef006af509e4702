// Holdings functions: portfolio returns with drift and rebalancing, contributions, tactical allocation and
// board-lot rounding.
//
// Sums run left to right in index order from -0.0 (so that an empty sum is -0.0); products run left to
// right from 1.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "common/numtext.hpp"
#include "portfolio/args.hpp"
#include "portfolio/handlers.hpp"
#include "portfolio/numeric.hpp"

namespace kd::portfolio::handlers {

namespace {

// The largest distance of the weights' sum from 1 that portfolio_returns accepts.
constexpr double kWeightSumTolerance = 1e-6;
// Returns this close to zero take the limit of ln(1 + x) / x in Cariño's linking factor.
constexpr double kCarinoSmallReturn = 1e-12;
// Slack on the cash when lot_round asks whether one more lot is affordable.
constexpr double kCashSlack = 1e-9;

// Cariño's linking factor ln(1 + x) / x, which tends to 1 - x / 2 as x tends to 0.
double carino_factor(double x) {
  if (std::abs(x) >= kCarinoSmallReturn) return std::log(1.0 + x) / x;
  return 1.0 - 0.5 * x;
}

enum class Rebalance { none, flags, corridor };

}  // namespace

Result<Json> portfolio_returns(const Json& args, const FunctionSpec& row) {
  Result<Matrix> returns = arg_matrix(args, "returns");
  if (!returns) return std::move(returns).error();
  const Matrix& r = *returns;
  if (r.empty()) return input_data_error("`returns` rỗng");
  const std::size_t periods = r.size();
  const std::size_t n = r.front().size();

  Result<std::vector<double>> weights = arg_numbers(args, "weights");
  if (!weights) return std::move(weights).error();
  const std::vector<double>& target = *weights;
  if (target.size() != n) {
    return input_data_error("`weights` có " + uint_text(target.size()) + " phần tử, cần " + uint_text(n) +
                            " (số tài sản)");
  }
  if (std::abs(sum(target) - 1.0) > kWeightSumTolerance) {
    return input_data_error("tổng `weights` phải bằng 1 (thêm cột tiền mặt nếu còn tiền chưa đầu tư)");
  }
  for (double w : target) {
    if (w < 0.0) {
      return input_data_error("`weights` không được âm (thị trường cổ phiếu Việt Nam không cho bán khống)");
    }
  }

  Result<std::string> rule_text = arg_string_or_default(args, row, "rebalance");
  if (!rule_text) return std::move(rule_text).error();
  Rebalance rule;
  if (*rule_text == "corridor") {
    rule = Rebalance::corridor;
  } else if (*rule_text == "flags") {
    rule = Rebalance::flags;
  } else if (*rule_text == "none") {
    rule = Rebalance::none;
  } else {
    return invalid_parameter_error("rebalance phải là none, flags hoặc corridor, không phải `" + *rule_text +
                                   "`");
  }

  std::vector<double> flags;
  if (rule == Rebalance::flags) {
    Result<std::vector<double>> read = arg_numbers_of_len(args, "flags", periods, 0.0);
    if (!read) return std::move(read).error();
    // The catalog's default is null, yet this rule has nothing to go by without the list.
    if (arg_value(args, "flags") == nullptr) return invalid_parameter_error("rebalance = flags cần `flags`");
    flags = std::move(read).value();
  }

  const Result<double> band = arg_number_or_default(args, row, "band");
  if (!band) return band.error();
  const Result<double> buy_cost = arg_number_or_default(args, row, "buy_cost");
  if (!buy_cost) return buy_cost.error();
  const Result<double> sell_cost = arg_number_or_default(args, row, "sell_cost");
  if (!sell_cost) return sell_cost.error();
  if (!(*band > 0.0) || *buy_cost < 0.0 || *sell_cost < 0.0) {
    return invalid_parameter_error("`band` phải dương; chi phí không được âm");
  }

  std::vector<double> w = target;
  std::vector<double> net(periods);
  Matrix bop(periods);
  Matrix eop(periods);
  std::vector<double> marks(periods, 0.0);
  std::vector<double> turnover(periods, 0.0);
  std::vector<double> cost(periods, 0.0);
  for (std::size_t t = 0; t < periods; ++t) {
    // The portfolio starts at target, so the first period never rebalances.
    bool rebalance = false;
    if (t > 0) {
      if (rule == Rebalance::flags) {
        rebalance = flags[t] != 0.0;
      } else if (rule == Rebalance::corridor) {
        for (std::size_t i = 0; i < n && !rebalance; ++i) rebalance = std::abs(w[i] - target[i]) > *band;
      }
    }
    if (rebalance) {
      double buys = -0.0;
      double sells = -0.0;
      for (std::size_t i = 0; i < n; ++i) {
        if (target[i] > w[i]) buys += target[i] - w[i];
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (w[i] >= target[i]) sells += w[i] - target[i];
      }
      turnover[t] = (buys + sells) * 0.5;
      cost[t] = sells * *sell_cost + buys * *buy_cost;
      marks[t] = 1.0;
      w = target;
    }
    double gross = -0.0;
    for (std::size_t i = 0; i < n; ++i) gross += w[i] * r[t][i];
    if (1.0 + gross <= 0.0) {
      return input_data_error("kỳ " + uint_text(t) + ": danh mục mất trắng, không tính tiếp được");
    }
    net[t] = (1.0 - cost[t]) * (1.0 + gross) - 1.0;
    bop[t] = w;
    // Costs lower the period's return, not the weights: the drift follows the gross return.
    for (std::size_t i = 0; i < n; ++i) w[i] = (r[t][i] + 1.0) * w[i] / (gross + 1.0);
    eop[t] = w;
  }

  double growth = 1.0;
  for (double x : net) growth *= 1.0 + x;

  Json out = Json::object();
  out["returns"] = json_numbers(net);
  out["cumulative_return"] = json_number(growth - 1.0);
  out["weights_bop"] = json_rows(bop);
  out["weights_eop"] = json_rows(eop);
  out["rebalanced"] = json_numbers(marks);
  out["turnover"] = json_numbers(turnover);
  out["cost"] = json_numbers(cost);
  return out;
}

Result<Json> contribution(const Json& args, const FunctionSpec& /*row*/) {
  Result<Matrix> weights = arg_matrix(args, "weights");
  if (!weights) return std::move(weights).error();
  Result<Matrix> returns = arg_matrix(args, "returns");
  if (!returns) return std::move(returns).error();
  const Matrix& w = *weights;
  const Matrix& r = *returns;
  if (w.size() != r.size() || w.empty() || w.front().size() != r.front().size()) {
    return input_data_error("`weights` và `returns` phải cùng kích thước T × N");
  }
  const std::size_t periods = w.size();
  const std::size_t n = w.front().size();

  Matrix c(periods, std::vector<double>(n));
  std::vector<double> period_returns(periods);
  for (std::size_t t = 0; t < periods; ++t) {
    for (std::size_t i = 0; i < n; ++i) c[t][i] = w[t][i] * r[t][i];
    period_returns[t] = sum(c[t]);
  }
  for (double x : period_returns) {
    if (x <= -1.0) return input_data_error("có kỳ lợi suất danh mục ≤ −100%");
  }
  double growth = 1.0;
  for (double x : period_returns) growth *= 1.0 + x;
  const double cumulative = growth - 1.0;

  const double k_total = carino_factor(cumulative);
  std::vector<double> k(periods);
  for (std::size_t t = 0; t < periods; ++t) k[t] = carino_factor(period_returns[t]);
  std::vector<double> linked(n);
  for (std::size_t i = 0; i < n; ++i) {
    double s = -0.0;
    for (std::size_t t = 0; t < periods; ++t) s += c[t][i] * k[t];
    linked[i] = s / k_total;
  }

  Json out = Json::object();
  out["contributions"] = json_rows(c);
  out["portfolio_returns"] = json_numbers(period_returns);
  out["linked"] = json_numbers(linked);
  out["cumulative_return"] = json_number(cumulative);
  return out;
}

Result<Json> taa_contribution(const Json& args, const FunctionSpec& /*row*/) {
  Result<std::vector<double>> actual = arg_numbers(args, "actual");
  if (!actual) return std::move(actual).error();
  Result<std::vector<double>> policy = arg_numbers(args, "policy");
  if (!policy) return std::move(policy).error();
  Result<std::vector<double>> returns = arg_numbers(args, "returns");
  if (!returns) return std::move(returns).error();
  const std::vector<double>& a = *actual;
  const std::vector<double>& p = *policy;
  const std::vector<double>& r = *returns;
  if (a.size() != p.size() || a.size() != r.size()) {
    return input_data_error("`actual`, `policy`, `returns` phải cùng độ dài");
  }
  std::vector<double> by_asset(a.size());
  double actual_return = -0.0;
  double policy_return = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    by_asset[i] = (a[i] - p[i]) * r[i];
    actual_return += a[i] * r[i];
    policy_return += p[i] * r[i];
  }
  Json out = Json::object();
  out["by_asset"] = json_numbers(by_asset);
  out["total"] = json_number(sum(by_asset));
  out["actual_return"] = json_number(actual_return);
  out["policy_return"] = json_number(policy_return);
  return out;
}

Result<Json> lot_round(const Json& args, const FunctionSpec& row) {
  Result<std::vector<double>> weights = arg_numbers(args, "weights");
  if (!weights) return std::move(weights).error();
  Result<std::vector<double>> prices = arg_numbers(args, "prices");
  if (!prices) return std::move(prices).error();
  const Result<double> capital_read = arg_number(args, "capital");
  if (!capital_read) return capital_read.error();
  const Result<double> lot_read = arg_number_or_default(args, row, "lot");
  if (!lot_read) return lot_read.error();
  const std::vector<double>& w = *weights;
  const std::vector<double>& price = *prices;
  const double capital = *capital_read;
  const double lot = *lot_read;
  bool valid = w.size() == price.size() && capital > 0.0 && lot >= 1.0;
  for (double p : price) valid = valid && p > 0.0;
  if (!valid) return input_data_error("`weights` và `prices` cùng độ dài; giá, vốn, lô phải dương");

  const std::size_t n = w.size();
  std::vector<double> shares(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A negative weight gets no shares.
    const double wanted = (w[i] > 0.0 ? w[i] : 0.0) * capital;
    shares[i] = std::floor(wanted / (price[i] * lot)) * lot;
  }
  double spent = -0.0;
  for (std::size_t i = 0; i < n; ++i) spent += shares[i] * price[i];
  double cash = capital - spent;

  // Leftover cash goes one lot at a time to the asset furthest below its target weight; on a tie the
  // later asset wins.
  for (;;) {
    std::size_t best = n;
    double best_deficit = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double deficit = w[i] - price[i] * shares[i] / capital;
      if (lot * price[i] <= cash + kCashSlack && deficit > 0.0 && (best == n || deficit >= best_deficit)) {
        best = i;
        best_deficit = deficit;
      }
    }
    if (best == n) break;
    // Once a holding is large enough that one more lot is lost in its rounding, its deficit can no
    // longer shrink and it would be chosen on every pass: taking the lot's price from the cash each
    // time would spend cash on nothing for up to cash / (price x lot) passes, and once the cash also
    // stops changing the loop would never end. Such a lot is not bought, and the spending stops.
    const double more = shares[best] + lot;
    if (more == shares[best]) break;
    shares[best] = more;
    cash -= price[best] * lot;
  }

  std::vector<double> achieved(n);
  for (std::size_t i = 0; i < n; ++i) achieved[i] = price[i] * shares[i] / capital;

  Json out = Json::object();
  out["shares"] = json_numbers(shares);
  out["weights"] = json_numbers(achieved);
  out["cash"] = json_number(cash);
  out["cash_weight"] = json_number(cash / capital);
  return out;
}

}  // namespace kd::portfolio::handlers
