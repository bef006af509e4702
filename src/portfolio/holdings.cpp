// Holdings functions: portfolio returns with drift and rebalancing, contributions, tactical allocation and
// board-lot rounding.
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {

Result<Json> portfolio_returns(const Json&) {
  throw InternalFault("portfolio function `portfolio_returns` is not built yet");
}

Result<Json> contribution(const Json&) {
  throw InternalFault("portfolio function `contribution` is not built yet");
}

Result<Json> taa_contribution(const Json&) {
  throw InternalFault("portfolio function `taa_contribution` is not built yet");
}

Result<Json> lot_round(const Json&) {
  throw InternalFault("portfolio function `lot_round` is not built yet");
}

}  // namespace kd::portfolio::handlers
