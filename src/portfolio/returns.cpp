// Return functions: holding-period, mean and annualised returns, time- and money-weighted returns, fund unit
// returns and reports.
#include "portfolio/args.hpp"
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {

Result<Json> hpr(const Json& args) {
  const Result<double> p0 = arg_number(args, "p0");
  if (!p0) return p0.error();
  const Result<double> p1 = arg_number(args, "p1");
  if (!p1) return p1.error();
  const Result<double> income = arg_number_or(args, "income", 0.0);
  if (!income) return income.error();
  if (*p0 <= 0.0) return input_data_error("`p0` phải dương");
  Json out = Json::object();
  out["hpr"] = json_number(((*p1 - *p0) + *income) / *p0);
  out["capital_gain"] = json_number((*p1 - *p0) / *p0);
  out["income_yield"] = json_number(*income / *p0);
  return out;
}

Result<Json> mean_return(const Json&) {
  throw InternalFault("portfolio function `mean_return` is not built yet");
}

Result<Json> annualize(const Json&) {
  throw InternalFault("portfolio function `annualize` is not built yet");
}

Result<Json> twr(const Json&) { throw InternalFault("portfolio function `twr` is not built yet"); }

Result<Json> irr(const Json&) { throw InternalFault("portfolio function `irr` is not built yet"); }

Result<Json> xirr(const Json&) { throw InternalFault("portfolio function `xirr` is not built yet"); }

Result<Json> nav_return(const Json&) {
  throw InternalFault("portfolio function `nav_return` is not built yet");
}

Result<Json> net_return_chain(const Json&) {
  throw InternalFault("portfolio function `net_return_chain` is not built yet");
}

Result<Json> fund_report(const Json&) {
  throw InternalFault("portfolio function `fund_report` is not built yet");
}

}  // namespace kd::portfolio::handlers
