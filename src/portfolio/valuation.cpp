// Valuation functions: dividend discount models and the returns, growth rates and P/E ratios implied by
// prices.
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {

Result<Json> ddm(const Json&) { throw InternalFault("portfolio function `ddm` is not built yet"); }

Result<Json> implied_return(const Json&) {
  throw InternalFault("portfolio function `implied_return` is not built yet");
}

Result<Json> implied_growth(const Json&) {
  throw InternalFault("portfolio function `implied_growth` is not built yet");
}

Result<Json> justified_pe(const Json&) {
  throw InternalFault("portfolio function `justified_pe` is not built yet");
}

Result<Json> pe_implied(const Json&) {
  throw InternalFault("portfolio function `pe_implied` is not built yet");
}

}  // namespace kd::portfolio::handlers
