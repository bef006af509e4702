// The two documents usage telemetry keeps between processes, as the plaintext of their state
// files: the machine's status (consent and policy, shared by the family's libraries) and one
// library's counts with its sending bookkeeping. Compact JSON, members in a fixed order, times as
// RFC 3339 UTC text.
//
// Reading never fails: a text that breaks any rule reads as the empty document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/policy.hpp"

namespace kd::telemetry {

// The status file ("telemetry-status").
struct MachineState {
  std::optional<std::string> key_sha256;  // fingerprint of the account key the answer belongs to
  std::optional<std::string> consent;     // granted, declined, unset, unavailable, invalid_key
  bool accepting = false;                 // the collection service takes reports
  std::optional<std::string> kid;         // key id named in the consent reply
  std::optional<UtcTime> consent_until;
  std::optional<TelemetryPolicy> policy;
  std::optional<UtcTime> policy_at;

  friend bool operator==(const MachineState&, const MachineState&) = default;
};

// A library's counter file ("telemetry-{lib}").
struct LibState {
  Counters counters;      // merged from memory, not yet sent
  std::uint64_t seq = 0;  // sequence number of the last accepted report
  std::optional<UtcTime> last_sent_at;
  std::optional<UtcTime> retry_at;  // no report before this time

  friend bool operator==(const LibState&, const LibState&) = default;
};

// t plus a delay the service or the policy chose (a `retry-after`, a policy's interval), stopping
// at the last instant RFC 3339 text can hold, so that no time written to a file is out of range.
UtcTime add_seconds_saturating(UtcTime t, std::uint64_t seconds) noexcept;

// The JSON forms shared with the report: `f`, `d` and `out` of an entry are left out when empty.
nlohmann::ordered_json entry_to_json(const Entry& entry);
nlohmann::ordered_json sessions_to_json(const Sessions& sessions);
nlohmann::ordered_json counters_to_json(const Counters& counters);

// The document's text; none when it cannot be written (a text member that is not UTF-8).
std::optional<std::string> status_text(const MachineState& state);
std::optional<std::string> counter_text(const LibState& state);

MachineState read_status_text(std::string_view text);
LibState read_counter_text(std::string_view text);

}  // namespace kd::telemetry
