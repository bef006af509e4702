// The background worker of a telemetry handle: one detached thread per handle, which makes a
// single pass and ends. Nothing ever waits for it, the interpreter's exit included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/state.hpp"
#include "telemetry/transport.hpp"

namespace kd::telemetry {

// "kestova-telemetry-{lib}" cut to the 15 bytes a Linux thread name holds.
std::string worker_thread_name(std::string_view lib);

// Starts the detached worker, which keeps its own reference to the state for its pass. Every
// signal is blocked in it, so signals meant for the program reach the program's threads. False
// when the thread could not be started; the state works all the same and simply never sends.
bool start_worker(const std::shared_ptr<TelemetryState>& state) noexcept;

// Changes the files' records by the service's answer, at `now`, to the report of `snapshot` numbered
// `sent_seq`, sent with the account key of that fingerprint; true when the answer withdraws this
// process's permission to count (401, 403).
bool record_reply(LibState& file, MachineState& status, const HttpReply& reply, const Counters& snapshot,
                  std::uint64_t sent_seq, const std::string& fingerprint, UtcTime now);

// The worker's single pass: refreshes the policy and the consent; while telemetry is on, moves the
// counts still in memory into the counter file, removes the temporary files that killed processes
// left in `auth` over an hour ago and, when a report is due, seals and sends one report of the
// counter file's counts and records the service's answer. There is no loop and no timer: a report
// that is not due now waits for a later process. The file lock is never held during a request.
void run_worker(TelemetryState& state) noexcept;

}  // namespace kd::telemetry
