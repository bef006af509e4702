// Portfolio construction: the mean-variance optimisers, risk parity, Black-Litterman and the capital
// allocation line.
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {

Result<Json> min_variance(const Json&) {
  throw InternalFault("portfolio function `min_variance` is not built yet");
}

Result<Json> efficient_return(const Json&) {
  throw InternalFault("portfolio function `efficient_return` is not built yet");
}

Result<Json> efficient_risk(const Json&) {
  throw InternalFault("portfolio function `efficient_risk` is not built yet");
}

Result<Json> max_sharpe(const Json&) {
  throw InternalFault("portfolio function `max_sharpe` is not built yet");
}

Result<Json> frontier(const Json&) { throw InternalFault("portfolio function `frontier` is not built yet"); }

Result<Json> risk_parity(const Json&) {
  throw InternalFault("portfolio function `risk_parity` is not built yet");
}

Result<Json> black_litterman(const Json&) {
  throw InternalFault("portfolio function `black_litterman` is not built yet");
}

Result<Json> capital_allocation(const Json&) {
  throw InternalFault("portfolio function `capital_allocation` is not built yet");
}

}  // namespace kd::portfolio::handlers
