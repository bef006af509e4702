// Counting events: each finished computation's event, normalised against the recording schema
// into one counter entry and added to the counts in memory; the counts in memory merged into the
// library's counter file at most every 30 seconds, by the worker and at exit; the session counted
// at exit. Nothing here reports an error or sends anything.
#pragma once

#include <chrono>

#include "telemetry/event.hpp"
#include "telemetry/state.hpp"

namespace kd::telemetry {

// Recording flushes at the first event this long or longer after the opening or the last flush.
inline constexpr std::chrono::seconds kFlushInterval{30};

// Counts the event while telemetry is on and the handle has a schema (else drops it). Returns
// whether a flush is due, leaving the flush to the caller, who may first let go of a lock of its
// own (the interpreter's) around the file work.
bool count_event(TelemetryState& state, const Event& event) noexcept;

// count_event, then the flush when one is due.
void record_counts(TelemetryState& state, const Event& event) noexcept;

// Takes the counts out of memory and, when something was counted and telemetry is on, merges them
// into the counter file under the file lock (waiting for it as long as another holder has it).
void flush_counters(TelemetryState& state) noexcept;

// While telemetry is on, counts this session with its length; then flushes in every case, and ends
// the worker's work on files (waiting for a step of it in progress, never for a request).
void finish_session(TelemetryState& state) noexcept;

}  // namespace kd::telemetry
