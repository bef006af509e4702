// Fund investor fees: purchases, first-in first-out redemptions with fees and sale tax, and the investor's
// return.
#include "portfolio/handlers.hpp"

namespace kd::portfolio::handlers {

Result<Json> fund_investor(const Json&) {
  throw InternalFault("portfolio function `fund_investor` is not built yet");
}

}  // namespace kd::portfolio::handlers
