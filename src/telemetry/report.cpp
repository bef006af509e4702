/*
 * Turns a counts snapshot into the report JSON, seals it for the collection service's public key,
 * and wraps the sealed pieces as the request body: build_report, then seal_report, then
 * sealed_report_json. The report reads the state's context under its holder, its schema and its
 * environment reader, and never changes them. seal_report draws the ephemeral secret and the
 * nonce, then passes everything to seal_report_with, which does the key agreement, the key
 * derivation and the AEAD. Every failure comes back as one of the two error strings.
 */
#include "telemetry/report.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/base64.hpp"
#include "common/build_settings.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"
#include "telemetry/documents.hpp"

namespace kd::telemetry {
namespace {

using Json = nlohmann::ordered_json;

// Written as the report's "schema"; kSealedReportVersion is written as the body's "v".
constexpr std::uint64_t kReportSchema = 1;
constexpr std::uint64_t kSealedReportVersion = 1;

// A missing key gives "unknown", so env always carries every one of its fields.
std::string context_value(const Context& context, std::string_view key) {
  const auto it = context.find(key);
  return it == context.end() ? std::string("unknown") : it->second;
}

Json environment_json(const TelemetryState& state, const Context& context) {
  // read_env trims and lowercases, so "TRUE " counts as on, while "yes" and an unset CI give
  // false.
  const std::optional<std::string> ci = read_env(state.environment(), "CI");
  Json env = Json::object();
  env["os"] = build::kTargetOs;
  env["arch"] = build::kTargetArch;
  env["py"] = context_value(context, "py");
  env["runtime"] = context_value(context, "runtime");
  env["host"] = context_value(context, "host");
  env["ci"] = ci == "1" || ci == "true";
  env["lang"] = context_value(context, "lang");
  return env;
}

}  // namespace

std::string build_report(TelemetryState& state, const Counters& snapshot, std::uint64_t seq,
                         std::string_view tid, UtcTime now) {
  Context context;
  // A context whose holder failed is left empty: every value reads "unknown".
  (void)state.read_context([&](const Context& held) { context = held; });

  Json ops = Json::array();
  // One ops element per entry, in the order the snapshot's entries iterate.
  for (const auto& [key, entry] : snapshot.entries) ops.push_back(entry_to_json(entry));

  Json report = Json::object();
  report["schema"] = kReportSchema;
  report["tid"] = tid;
  report["seq"] = seq;
  // Without `since`, both ends are now, giving a period of zero length.
  report["period"] = Json::array({format_rfc3339(snapshot.since.value_or(now)), format_rfc3339(now)});
  report["lib"] = state.lib();
  report["ver"] = state.version();
  const Catalog* catalog = state.catalog();
  // A schema for lib "mylib" at version 3 gives "mylib/3"; without a schema the field is an empty
  // string.
  report["catalog"] = catalog != nullptr ? catalog->lib + "/" + std::to_string(catalog->version) : "";
  report["env"] = environment_json(state, context);
  report["ops"] = std::move(ops);
  report["sessions"] = sessions_to_json(snapshot.sessions);
  return report.dump();
}

Result<SealedReport, std::string> seal_report(ByteView report, std::string_view kid,
                                              std::string_view public_key) {
  // Both drawn before the key is looked at.
  crypto::SecretKey ephemeral;
  std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
  // A failed draw gives kEncryptionFailed even when the key is malformed too.
  if (!crypto::os_random(ephemeral.span()) || !crypto::os_random(nonce))
    return std::string(kEncryptionFailed);
  return seal_report_with(report, kid, public_key, ephemeral.view(), ByteView(nonce.data(), nonce.size()));
}

Result<SealedReport, std::string> seal_report_with(ByteView report, std::string_view kid,
                                                   std::string_view public_key, ByteView ephemeral_secret,
                                                   ByteView nonce) {
  // White space is trimmed before decoding; anything that does not decode to exactly kKeyBytes
  // bytes is kBadReportKey.
  const std::optional<Bytes> peer = base64_decode(trim_white_space(public_key));
  if (!peer || peer->size() != crypto::kKeyBytes) return std::string(kBadReportKey);

  // Wiped when they go, whatever the outcome.
  crypto::SecretKey shared;
  crypto::SecretKey aead_key;
  std::array<std::uint8_t, crypto::kKeyBytes> epk{};
  if (!crypto::x25519_public_key(ephemeral_secret, epk) ||
      !crypto::x25519_shared_secret(ephemeral_secret, *peer, shared.span())) {
    return std::string(kEncryptionFailed);
  }

  // The salt is the ephemeral public key followed by the peer key: 64 bytes for two 32-byte keys.
  Bytes salt(epk.begin(), epk.end());
  salt.insert(salt.end(), peer->begin(), peer->end());
  const ByteView label = as_bytes(build::kTelemetryLabel);
  if (!crypto::hkdf_sha256(shared.view(), salt, label, aead_key.span()))
    return std::string(kEncryptionFailed);

  // A report at or above the cipher's plaintext limit is refused before any sealing.
  if (report.size() >= crypto::kChaChaPolyMaxPlaintext) return std::string(kEncryptionFailed);
  // The associated data binds the kid: a body whose kid is changed no longer authenticates.
  Bytes aad(label.begin(), label.end());
  aad.push_back('\n');
  const ByteView kid_bytes = as_bytes(kid);
  aad.insert(aad.end(), kid_bytes.begin(), kid_bytes.end());
  const std::optional<Bytes> ct = crypto::chacha20poly1305_seal(aead_key.view(), nonce, aad, report);
  if (!ct) return std::string(kEncryptionFailed);

  // Each field is standard Base64 of raw bytes; ct holds the ciphertext with its tag.
  SealedReport sealed;
  sealed.kid = std::string(kid);
  sealed.epk = base64_encode(ByteView(epk.data(), epk.size()));
  sealed.n = base64_encode(nonce);
  sealed.ct = base64_encode(*ct);
  return sealed;
}

std::string sealed_report_json(const SealedReport& sealed) {
  Json body = Json::object();
  // ordered_json keeps insertion order, so the keys are always written as v, kid, epk, n, ct.
  body["v"] = kSealedReportVersion;
  body["kid"] = sealed.kid;
  body["epk"] = sealed.epk;
  body["n"] = sealed.n;
  body["ct"] = sealed.ct;
  return body.dump();
}

}  // namespace kd::telemetry
