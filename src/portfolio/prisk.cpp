// Portfolio risk functions: covariance estimates and the measures built on them or on return series and
// weights.
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {

Result<Json> covariance(const Json&) {
  throw InternalFault("portfolio function `covariance` is not built yet");
}

Result<Json> portfolio_risk(const Json&) {
  throw InternalFault("portfolio function `portfolio_risk` is not built yet");
}

Result<Json> risk_decomposition(const Json&) {
  throw InternalFault("portfolio function `risk_decomposition` is not built yet");
}

Result<Json> ex_ante_tracking_error(const Json&) {
  throw InternalFault("portfolio function `ex_ante_tracking_error` is not built yet");
}

Result<Json> parametric_var(const Json&) {
  throw InternalFault("portfolio function `parametric_var` is not built yet");
}

Result<Json> stress(const Json&) { throw InternalFault("portfolio function `stress` is not built yet"); }

Result<Json> scenario_replay(const Json&) {
  throw InternalFault("portfolio function `scenario_replay` is not built yet");
}

Result<Json> crisis_covariance(const Json&) {
  throw InternalFault("portfolio function `crisis_covariance` is not built yet");
}

Result<Json> diversification_ratio_cfa(const Json&) {
  throw InternalFault("portfolio function `diversification_ratio_cfa` is not built yet");
}

Result<Json> concentration(const Json&) {
  throw InternalFault("portfolio function `concentration` is not built yet");
}

Result<Json> liquidity_days(const Json&) {
  throw InternalFault("portfolio function `liquidity_days` is not built yet");
}

}  // namespace kd::portfolio::handlers
