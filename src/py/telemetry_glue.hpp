// The frame's side of usage telemetry: every counted module function hands its finished event
// here, with the interpreter lock held.
#pragma once

#include "telemetry/event.hpp"

namespace kd::py {

// Counts the event while telemetry is on. Telemetry is not switched on in this build: there is
// no collection yet, so events are dropped here and nothing leaves the process.
void record_event(const telemetry::Event& event) noexcept;

}  // namespace kd::py
