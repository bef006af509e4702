#include "py/telemetry_glue.hpp"

namespace kd::py {

void record_event(const telemetry::Event&) noexcept {}

}  // namespace kd::py
