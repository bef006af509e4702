// The frame's side of usage telemetry: the module's one telemetry handle, the runtime probe of
// the import, and the forwarder through which every counted module function hands over its event.
#pragma once

#include "telemetry/event.hpp"

namespace kd::py {

// Counts the event while telemetry is on; called with the interpreter lock held. When a flush of
// the counts is due it runs with the lock released (it works on files, but never waits for another
// process's file lock).
void record_event(const telemetry::Event& event) noexcept;

// Run once by the module body: opens the handle, records the interpreter's version, the kind of
// program (script, jupyter, ipython) and where it runs, then starts the handle's worker, which
// so sees the feature names and the context. Host errors are swallowed; it never raises.
void probe_runtime() noexcept;

}  // namespace kd::py
