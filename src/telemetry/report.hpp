// The report a worker sends: one JSON document of a library's counted period (its counts, the
// session counts and a few facts about the environment), sealed so that only the collection
// service, which holds the private half of the policy's first key, can open it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/rfc3339.hpp"
#include "telemetry/counters.hpp"
#include "telemetry/state.hpp"

namespace kd::telemetry {

// The report as compact JSON: schema, tid, seq, period, lib, ver, catalog, env, ops, sessions, in
// this order. The period runs from the snapshot's `since` (now when it has none) to now; `env`
// names the platform the module was built for and the context values set so far ("unknown" for a
// missing one, and for all of them when the context's holder failed).
std::string build_report(TelemetryState& state, const Counters& snapshot, std::uint64_t seq,
                         std::string_view tid, UtcTime now);

// A sealed report, sent as the compact JSON object {"v","kid","epk","n","ct"}.
struct SealedReport {
  std::string kid;  // the policy key's id, as the policy gives it
  std::string epk;  // Base64 of the ephemeral X25519 public key
  std::string n;    // Base64 of the 12-byte nonce
  std::string ct;   // Base64 of the ciphertext and its 16-byte tag

  friend bool operator==(const SealedReport&, const SealedReport&) = default;
};

inline constexpr std::string_view kBadReportKey = "telemetry key is not 32 bytes of base64";
inline constexpr std::string_view kEncryptionFailed = "encryption failed";

// Seals the report for the public key (standard Base64 of 32 bytes, white space around it
// allowed) under a fresh ephemeral X25519 key: the AEAD key is HKDF-SHA256 of the shared secret
// (salt: ephemeral public key then policy key; info: the telemetry label), and the report is
// sealed with ChaCha20-Poly1305 and the associated data "{label}\n{kid}". Fails with
// kBadReportKey or kEncryptionFailed (a peer key of small order, whose shared secret would be all
// zeros and so known to anyone, included).
Result<SealedReport, std::string> seal_report(ByteView report, std::string_view kid,
                                              std::string_view public_key);

// seal_report with the ephemeral secret and the nonce given, for test vectors.
Result<SealedReport, std::string> seal_report_with(ByteView report, std::string_view kid,
                                                   std::string_view public_key, ByteView ephemeral_secret,
                                                   ByteView nonce);

// The body of the report request.
std::string sealed_report_json(const SealedReport& sealed);

}  // namespace kd::telemetry
