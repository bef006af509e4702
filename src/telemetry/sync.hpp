// Keeps the machine's telemetry status fresh: the telemetry section of the signed client policy,
// and the account's answer to the consent question as the collection service reports it. Nothing
// here sends usage data, and no failure is reported: a failed download keeps what was stored, a
// failed query is stored as the answer "unavailable" with a time to ask again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/rfc3339.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/state.hpp"
#include "telemetry/transport.hpp"

namespace kd::telemetry {

// How long the answer "invalid_key" holds after the service rejected the account key (3650 days).
inline constexpr std::uint64_t kInvalidKeyValidSeconds = 315360000;

// The collection service's consent reply.
struct Body {
  std::string consent;             // granted, declined or unset (checked by the caller)
  bool accepting = false;          // the service takes reports
  std::optional<std::string> kid;  // the key the service wants reports sealed with

  friend bool operator==(const Body&, const Body&) = default;
};

// An object (unknown members skipped) or an array of at most three values in field order, read
// strictly: `consent` a required string, `accepting` true or false, `kid` a string or null. None
// for anything else (a repeated member, deeper than 128 levels, text after the value included).
std::optional<Body> parse_consent_body(std::string_view text);

// Stores the answer of a consent query made now for the account key with this fingerprint.
void apply_consent_reply(MachineState& status, const HttpReply& reply, const std::string& fingerprint,
                         UtcTime now);

// Refreshes the policy when it is due (after 6 hours, or 10 minutes before a send: pre_send) and
// asks for the consent unless an answer for this key is still valid, then writes what changed
// under the file lock. Does nothing under an opt-out (the environment's or `telemetry.off`) or
// without an account key. Only the worker calls it; the requests and the wait for the file lock run
// without any lock held: the worker's hold on its files, when given, is let go around them, and
// nothing is written when the session ended meanwhile.
void sync_with_server(TelemetryState& state, bool pre_send,
                      WorkerFiles::Hold* worker_files = nullptr) noexcept;

}  // namespace kd::telemetry
