// Valuation functions: dividend discount models and the returns, growth rates and P/E ratios implied by
// prices.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/numtext.hpp"
#include "portfolio/args.hpp"
#include "portfolio/handlers.hpp"
#include "portfolio/numeric.hpp"

namespace kd::portfolio::handlers {

namespace {

// One dividend is listed per year of a growth stage, so the years of all stages together are
// bounded: far beyond any horizon a model is read over, it keeps the list (and the result that
// repeats it) small.
constexpr double kMaxStageYears = 10000.0;

DavivError gordon_undefined(double r, double g) {
  return input_data_error("lợi suất yêu cầu r = " + plain_number(r) +
                          " phải lớn hơn tăng trưởng dài hạn g = " + plain_number(g) +
                          " (mô hình Gordon không xác định)");
}

// The checks that keep r − g a positive denominator and both rates above −100%.
Status check_gordon_rates(double r, double g) {
  if (g >= r) return gordon_undefined(r, g);
  if (r <= -1.0 || g <= -1.0) return invalid_parameter_error("r và g phải lớn hơn −100%");
  return ok_status();
}

// Exactly one of two optional numbers, e.g. `d1` or `d0`: each is read when present, the first
// before the second (so a reader's error wins over `message`, which reports both or neither).
struct OneOf {
  bool first;  // whether the first of the two was given
  double value;
};

Result<OneOf> exactly_one_of(const Json& args, std::string_view first, std::string_view second,
                             std::string_view message) {
  const Result<std::optional<double>> a = arg_optional_number(args, first);
  if (!a) return a.error();
  const Result<std::optional<double>> b = arg_optional_number(args, second);
  if (!b) return b.error();
  if (a->has_value() == b->has_value()) return invalid_parameter_error(std::string(message));
  return a->has_value() ? OneOf{true, **a} : OneOf{false, **b};
}

// Next year's dividend from exactly one of `d1` (as given) and `d0` (grown once by g).
Result<double> next_dividend(const Json& args, double g) {
  const Result<OneOf> d = exactly_one_of(
      args, "d1", "d0", "truyền đúng một trong `d1` (cổ tức năm tới) hoặc `d0` (cổ tức gần nhất)");
  if (!d) return d.error();
  return d->first ? d->value : (g + 1.0) * d->value;
}

// D1..Dn of the growth stages: from `d0`, each row [g, years] grows the dividend by g once a year.
Result<std::vector<double>> stage_dividends(const Json& args) {
  const Result<double> d0 = arg_number(args, "d0");
  if (!d0) return d0.error();
  const Result<Matrix> stages = arg_matrix(args, "stages");
  if (!stages) return stages.error();
  double total_years = 0.0;
  for (const std::vector<double>& row : *stages) {
    if (row.size() != 2 || !(row[1] >= 0.0) || std::floor(row[1]) != row[1]) {
      return invalid_parameter_error("mỗi giai đoạn là [tăng trưởng, số năm nguyên]");
    }
    if (row[1] > kMaxStageYears - total_years) {
      return invalid_parameter_error("tổng số năm của `stages` không được vượt quá " +
                                     plain_number(kMaxStageYears));
    }
    total_years += row[1];
  }
  std::vector<double> dividends;
  dividends.reserve(static_cast<std::size_t>(total_years));
  double d = *d0;
  for (const std::vector<double>& row : *stages) {
    const double g = row[0];
    for (double year = 0.0; year < row[1]; year += 1.0) {
      d = d * (g + 1.0);
      dividends.push_back(d);
    }
  }
  return dividends;
}

}  // namespace

Result<Json> ddm(const Json& args, const FunctionSpec& row) {
  const Result<double> r = arg_number(args, "r");
  if (!r) return r.error();
  const Result<double> tg = arg_number_or_default(args, row, "terminal_g");
  if (!tg) return tg.error();
  if (const Status rates = check_gordon_rates(*r, *tg); !rates) return rates.error();

  std::vector<double> dividends;
  if (const Json* listed = arg_value(args, "dividends")) {
    Result<std::vector<double>> read = read_numbers(*listed, "dividends");
    if (!read) return std::move(read).error();
    dividends = std::move(read).value();
  } else if (arg_value(args, "stages") != nullptr) {
    Result<std::vector<double>> grown = stage_dividends(args);
    if (!grown) return std::move(grown).error();
    dividends = std::move(grown).value();
  }

  Json out = Json::object();
  if (dividends.empty()) {
    const Result<double> d1 = next_dividend(args, *tg);
    if (!d1) return d1.error();
    const double value = *d1 / (*r - *tg);
    out["value"] = json_number(value);
    out["terminal_value"] = json_number(value);
    out["pv_dividends"] = json_number(0.0);
    out["pv_terminal"] = json_number(value);
    out["terminal_share"] = json_number(1.0);
    out["dividends"] = json_numbers(std::vector<double>{*d1});
    return out;
  }

  const std::size_t n = dividends.size();
  const double growth = 1.0 + *r;
  double pv_dividends = -0.0;
  for (std::size_t t = 1; t <= n; ++t) pv_dividends += dividends[t - 1] / int_power(growth, t);
  const double terminal_value = (1.0 + *tg) * dividends.back() / (*r - *tg);
  const double pv_terminal = terminal_value / int_power(growth, n);
  const double value = pv_dividends + pv_terminal;
  out["value"] = json_number(value);
  out["terminal_value"] = json_number(terminal_value);
  out["pv_dividends"] = json_number(pv_dividends);
  out["pv_terminal"] = json_number(pv_terminal);
  out["terminal_share"] = json_number(pv_terminal / value);
  out["dividends"] = json_numbers(dividends);
  return out;
}

Result<Json> implied_return(const Json& args, const FunctionSpec& /*row*/) {
  const Result<double> price = arg_number(args, "price");
  if (!price) return price.error();
  const Result<double> g = arg_number(args, "g");
  if (!g) return g.error();
  if (*price <= 0.0) return input_data_error("`price` phải dương");
  const Result<double> d1 = next_dividend(args, *g);
  if (!d1) return d1.error();
  Json out = Json::object();
  out["r"] = json_number(*g + *d1 / *price);
  out["dividend_yield"] = json_number(*d1 / *price);
  return out;
}

Result<Json> implied_growth(const Json& args, const FunctionSpec& /*row*/) {
  const Result<double> price = arg_number(args, "price");
  if (!price) return price.error();
  const Result<double> r = arg_number(args, "r");
  if (!r) return r.error();
  if (*price <= 0.0) return input_data_error("`price` phải dương");
  const Result<OneOf> d = exactly_one_of(args, "d1", "d0", "truyền đúng một trong `d1` hoặc `d0`");
  if (!d) return d.error();
  // From D0 the growth is exact: P = D0 (1 + g) / (r − g) solved for g.
  const double g = d->first ? *r - d->value / *price : (*r * *price - d->value) / (*price + d->value);
  Json out = Json::object();
  out["g"] = json_number(g);
  return out;
}

Result<Json> justified_pe(const Json& args, const FunctionSpec& row) {
  const Result<double> payout = arg_number(args, "payout");
  if (!payout) return payout.error();
  const Result<double> r = arg_number(args, "r");
  if (!r) return r.error();
  const Result<double> g = arg_number(args, "g");
  if (!g) return g.error();
  if (const Status rates = check_gordon_rates(*r, *g); !rates) return rates.error();
  const Result<std::string> kind = arg_string_or_default(args, row, "kind");
  if (!kind) return kind.error();
  double pe = 0.0;
  if (*kind == "forward") {
    pe = *payout / (*r - *g);
  } else if (*kind == "trailing") {
    pe = *payout * (1.0 + *g) / (*r - *g);
  } else {
    return invalid_parameter_error("kind phải là forward hoặc trailing, không phải `" + *kind + "`");
  }
  Json out = Json::object();
  out["pe"] = json_number(pe);
  return out;
}

Result<Json> pe_implied(const Json& args, const FunctionSpec& /*row*/) {
  const Result<double> pe = arg_number(args, "pe");
  if (!pe) return pe.error();
  const Result<double> payout = arg_number(args, "payout");
  if (!payout) return payout.error();
  if (*pe <= 0.0) {
    return input_data_error("`pe` phải dương (P/E âm hoặc bằng 0 không có nghĩa trong mô hình)");
  }
  const Result<OneOf> known = exactly_one_of(args, "r", "g", "truyền đúng một trong `r` hoặc `g`");
  if (!known) return known.error();
  Json out = Json::object();
  if (known->first) {
    out["g"] = json_number(known->value - *payout / *pe);
  } else {
    out["r"] = json_number(*payout / *pe + known->value);
  }
  return out;
}

}  // namespace kd::portfolio::handlers
