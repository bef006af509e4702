// The handlers of the portfolio functions, one per row of the function table, each defined in its
// group's file. A handler reads its arguments from the args object (call_function has already
// checked that every key is declared), applies its own defaults and answers with one JSON value or
// the first fault it meets.
#pragma once

#include "portfolio/args.hpp"

namespace kd::portfolio::handlers {

// returns.cpp
Result<Json> hpr(const Json& args);
Result<Json> mean_return(const Json& args);
Result<Json> annualize(const Json& args);
Result<Json> twr(const Json& args);
Result<Json> irr(const Json& args);
Result<Json> xirr(const Json& args);
Result<Json> nav_return(const Json& args);
Result<Json> net_return_chain(const Json& args);
Result<Json> fund_report(const Json& args);

// holdings.cpp
Result<Json> portfolio_returns(const Json& args);
Result<Json> contribution(const Json& args);
Result<Json> taa_contribution(const Json& args);
Result<Json> lot_round(const Json& args);

// risk.cpp
Result<Json> covariance(const Json& args);
Result<Json> portfolio_risk(const Json& args);
Result<Json> risk_decomposition(const Json& args);
Result<Json> ex_ante_tracking_error(const Json& args);
Result<Json> parametric_var(const Json& args);
Result<Json> stress(const Json& args);
Result<Json> scenario_replay(const Json& args);
Result<Json> crisis_covariance(const Json& args);
Result<Json> diversification_ratio_cfa(const Json& args);
Result<Json> concentration(const Json& args);
Result<Json> liquidity_days(const Json& args);

// fees.cpp
Result<Json> fund_investor(const Json& args);

// construct.cpp
Result<Json> min_variance(const Json& args);
Result<Json> efficient_return(const Json& args);
Result<Json> efficient_risk(const Json& args);
Result<Json> max_sharpe(const Json& args);
Result<Json> frontier(const Json& args);
Result<Json> risk_parity(const Json& args);
Result<Json> black_litterman(const Json& args);
Result<Json> capital_allocation(const Json& args);

// valuation.cpp
Result<Json> ddm(const Json& args);
Result<Json> implied_return(const Json& args);
Result<Json> implied_growth(const Json& args);
Result<Json> justified_pe(const Json& args);
Result<Json> pe_implied(const Json& args);

}  // namespace kd::portfolio::handlers
