// The handlers of the portfolio functions, one per row of the function table, each defined in its
// group's file. A handler reads its arguments from the args object (call_function has already
// checked that every key is declared), applies the defaults its row declares and answers with one
// JSON value or the first fault it meets.
#pragma once

#include "portfolio/table.hpp"

namespace kd::portfolio::handlers {

// returns.cpp
Result<Json> hpr(const Json& args, const FunctionSpec& row);
Result<Json> mean_return(const Json& args, const FunctionSpec& row);
Result<Json> annualize(const Json& args, const FunctionSpec& row);
Result<Json> twr(const Json& args, const FunctionSpec& row);
Result<Json> irr(const Json& args, const FunctionSpec& row);
Result<Json> xirr(const Json& args, const FunctionSpec& row);
Result<Json> nav_return(const Json& args, const FunctionSpec& row);
Result<Json> net_return_chain(const Json& args, const FunctionSpec& row);
Result<Json> fund_report(const Json& args, const FunctionSpec& row);

// holdings.cpp
Result<Json> portfolio_returns(const Json& args, const FunctionSpec& row);
Result<Json> contribution(const Json& args, const FunctionSpec& row);
Result<Json> taa_contribution(const Json& args, const FunctionSpec& row);
Result<Json> lot_round(const Json& args, const FunctionSpec& row);

// risk.cpp
Result<Json> covariance(const Json& args, const FunctionSpec& row);
Result<Json> portfolio_risk(const Json& args, const FunctionSpec& row);
Result<Json> risk_decomposition(const Json& args, const FunctionSpec& row);
Result<Json> ex_ante_tracking_error(const Json& args, const FunctionSpec& row);
Result<Json> parametric_var(const Json& args, const FunctionSpec& row);
Result<Json> stress(const Json& args, const FunctionSpec& row);
Result<Json> scenario_replay(const Json& args, const FunctionSpec& row);
Result<Json> crisis_covariance(const Json& args, const FunctionSpec& row);
Result<Json> diversification_ratio_cfa(const Json& args, const FunctionSpec& row);
Result<Json> concentration(const Json& args, const FunctionSpec& row);
Result<Json> liquidity_days(const Json& args, const FunctionSpec& row);

// fees.cpp
Result<Json> fund_investor(const Json& args, const FunctionSpec& row);

// construct.cpp
Result<Json> min_variance(const Json& args, const FunctionSpec& row);
Result<Json> efficient_return(const Json& args, const FunctionSpec& row);
Result<Json> efficient_risk(const Json& args, const FunctionSpec& row);
Result<Json> max_sharpe(const Json& args, const FunctionSpec& row);
Result<Json> frontier(const Json& args, const FunctionSpec& row);
Result<Json> risk_parity(const Json& args, const FunctionSpec& row);
Result<Json> black_litterman(const Json& args, const FunctionSpec& row);
Result<Json> capital_allocation(const Json& args, const FunctionSpec& row);

// valuation.cpp
Result<Json> ddm(const Json& args, const FunctionSpec& row);
Result<Json> implied_return(const Json& args, const FunctionSpec& row);
Result<Json> implied_growth(const Json& args, const FunctionSpec& row);
Result<Json> justified_pe(const Json& args, const FunctionSpec& row);
Result<Json> pe_implied(const Json& args, const FunctionSpec& row);

}  // namespace kd::portfolio::handlers
