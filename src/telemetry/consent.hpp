// What the module's telemetry functions do: switch telemetry on and off for the whole machine
// (the markers `telemetry.off` and `telemetry.asked` in `auth`, shared by every library of the
// family), tell whether the one-time consent question is still open, record facts about the
// running interpreter, and report the status. None of them reports an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"
#include "telemetry/state.hpp"

namespace kd::telemetry {

struct TelemetryStatus {
  std::string lib;
  TelemetryStateCode state = TelemetryStateCode::EnvOff;
  bool pending = false;                 // the counter file holds counts not sent yet
  std::optional<UtcTime> last_sent_at;  // of the last accepted report

  friend bool operator==(const TelemetryStatus&, const TelemetryStatus&) = default;
};

// Puts a new empty `telemetry.asked` in place (of a file of that name, or of nothing; anything else
// there is left as it is): the consent question is settled on this machine. Every "no" does, and a
// "yes" that takes one back or finds the question open, so that other processes can tell such an
// answer came (AnswerMark); the counts in memory of this process that began before an earlier one
// it had not seen go.
void mark_asked(TelemetryState& state) noexcept;
// Takes back this process's "no", removes `telemetry.off`, marks the question settled and
// evaluates the state again. The marker goes once the file lock is free (waited for as the exit
// waits for it), so that a write of counts under way when the "no" came ends under the "no". A later
// answer given meanwhile (a "no" of any process, any answer of this one) stands: the marker then
// stays, and the state is evaluated as it stands. A "yes" that takes no "no" back, where the question
// is settled already, changes no file.
void enable_telemetry(TelemetryState& state) noexcept;
// Says "no" for this process (clears `on`; held whatever the disk does), then puts a new
// `telemetry.off` in place, marks the question settled, removes every library's counter file and
// drops the counts in memory. Never waits for the file lock.
void disable_telemetry(TelemetryState& state) noexcept;
// Whether the question is still to be asked: not when the environment decides (an opt-out, or
// KESTOVA_TELEMETRY saying yes in advance), not after an answer of this process (enable or
// disable), and not when either marker exists.
bool consent_needed(const TelemetryState& state);

// Whether set_context stores the pair: py 3.N or 3.NN; runtime script, jupyter, ipython; host
// local, colab, cloud, kaggle, databricks; lang vi, en.
bool context_accepted(std::string_view key, std::string_view value) noexcept;
// Stores an accepted pair (replacing the key's earlier value); ignores any other.
void set_context(TelemetryState& state, std::string_view key, std::string_view value) noexcept;

// The state as evaluated now, with the counter file's pending counts and last report time (read
// without the file lock).
TelemetryStatus status_snapshot(TelemetryState& state);

}  // namespace kd::telemetry
