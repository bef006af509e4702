#include "telemetry/sync.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "common/bytes.hpp"
#include "common/json_guard.hpp"
#include "crypto/crypto.hpp"
#include "telemetry/files.hpp"
#include "telemetry/json_read.hpp"
#include "telemetry/policy.hpp"

namespace kd::telemetry {
namespace {

using json_read::Json;

// How old a stored policy may get before it is fetched again: in the normal sync, and in the one
// right before a report is sent.
constexpr std::int64_t kPolicyRefreshSeconds = 21600;
constexpr std::int64_t kPreSendPolicyRefreshSeconds = 600;
// How long a stored answer is trusted.
constexpr std::uint64_t kAnswerValidSeconds = 86400;
constexpr std::uint64_t kUnavailableValidSeconds = 21600;  // an unusable reply, a failure without retry-after
constexpr std::uint64_t kLeastRetrySeconds = 3600;         // a failure with retry-after

constexpr std::array<std::string_view, 3> kBodyFields = {"consent", "accepting", "kid"};
constexpr std::array<std::string_view, 3> kConsentWords = {"granted", "declined", "unset"};

bool read_body_field(std::size_t field, const Json& v, Body& body) {
  switch (field) {
    case 0:
      return json_read::put(body.consent, json_read::text(v));
    case 1:
      return json_read::put(body.accepting, json_read::boolean(v));
    case 2:
      if (v.is_null()) {
        body.kid.reset();
        return true;
      }
      return json_read::put(body.kid, json_read::text(v));
    default:
      return false;
  }
}

std::optional<std::size_t> body_field(std::string_view name) {
  const auto it = std::find(kBodyFields.begin(), kBodyFields.end(), name);
  if (it == kBodyFields.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kBodyFields.begin());
}

}  // namespace

std::optional<Body> parse_consent_body(std::string_view text) {
  const auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const Json& value = *parsed;
  Body body;
  bool has_consent = false;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      const auto field = body_field(name);
      if (!field) continue;  // unknown members are skipped
      if (!read_body_field(*field, member, body)) return std::nullopt;
      has_consent = has_consent || *field == 0;
    }
  } else if (value.is_array()) {
    if (value.size() > kBodyFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_body_field(i, value[i], body)) return std::nullopt;
    }
    has_consent = !value.empty();
  }
  if (!has_consent) return std::nullopt;
  return body;
}

void apply_consent_reply(MachineState& status, const HttpReply& reply, const std::string& fingerprint,
                         UtcTime now) {
  status.key_sha256 = fingerprint;
  if (reply.status == 200) {
    const std::optional<Body> body = parse_consent_body(reply.body);
    if (body && std::find(kConsentWords.begin(), kConsentWords.end(), body->consent) != kConsentWords.end()) {
      status.consent = body->consent;
      status.accepting = body->accepting;
      if (body->kid) {
        // A key the stored policy does not list: the next sync fetches the policy again.
        const bool listed =
            status.policy && std::any_of(status.policy->keys.begin(), status.policy->keys.end(),
                                         [&](const PolicyKey& k) { return k.kid == *body->kid; });
        if (!listed) status.policy_at.reset();
        status.kid = body->kid;
      }
      status.consent_until = add_seconds_saturating(now, kAnswerValidSeconds);
    } else {
      status.consent = "unavailable";
      status.consent_until = add_seconds_saturating(now, kUnavailableValidSeconds);
    }
  } else if (reply.status == 401) {
    status.consent = "invalid_key";
    status.consent_until = add_seconds_saturating(now, kInvalidKeyValidSeconds);
  } else {
    // No response (status 0) counts like any other unexpected status.
    status.consent = "unavailable";
    status.consent_until = add_seconds_saturating(
        now, reply.retry_after ? std::max(*reply.retry_after, kLeastRetrySeconds) : kUnavailableValidSeconds);
  }
}

void sync_with_server(TelemetryState& state, bool pre_send, WorkerFiles::Hold* worker_files) noexcept {
  try {
    const TelemetryEnvironment& env = state.environment();
    if (opted_out(state)) return;
    const std::optional<std::string> key = env.api_key();
    if (!key) return;
    const UtcTime now = env.clock();
    const std::string fingerprint = crypto::sha256_hex(as_bytes(*key));
    // What is decided rests on this read; the write below reads the file again, so that what other
    // processes wrote in between survives.
    const MachineState first = read_status_file(env.home);
    Transport* transport = env.transport.get();

    // The policy; a refresh time in the future counts as fresh.
    const std::int64_t refresh_age = pre_send ? kPreSendPolicyRefreshSeconds : kPolicyRefreshSeconds;
    const bool due = !first.policy_at || whole_seconds_between(*first.policy_at, now) >= refresh_age;
    bool refreshed = false;
    std::optional<TelemetryPolicy> fetched;
    if (due && transport != nullptr) {
      std::optional<std::string> document;
      {
        const Unlocked during_request(worker_files);
        document = transport->fetch_client_policy(key);
      }
      if (document) {
        // A document that fails its check counts like a failed download: the stored policy stays.
        PolicySection section = parse_policy_section(*document, env.signing_keys);
        if (auto* policy = std::get_if<TelemetryPolicy>(&section)) {
          fetched = std::move(*policy);
          refreshed = true;
        } else if (std::holds_alternative<NoPolicy>(section)) {
          refreshed = true;
        }
      }
    }
    const std::optional<TelemetryPolicy>& current = refreshed ? fetched : first.policy;

    // The consent, unless the stored answer is this key's and still valid.
    std::optional<HttpReply> reply;
    const bool answered =
        first.key_sha256 == fingerprint && first.consent_until && *first.consent_until > now;
    if (!answered && transport != nullptr && current &&
        policy_allows_lib(*current, state.lib(), env.endpoint_override)) {
      if (const auto endpoint = effective_endpoint(*current, env.endpoint_override)) {
        const Unlocked during_request(worker_files);
        reply = transport->get_json(*endpoint + "/status", *key);
      }
    }
    if (!refreshed && !reply) return;
    const auto ended = [&] { return worker_files != nullptr && worker_files->ended(); };
    if (ended()) return;

    // Held until the file is written; when it cannot be had, the write goes on without it. The
    // session may end while it is waited for.
    const std::optional<TelemetryLock> lock = lock_telemetry_files(env.home, worker_files);
    if (ended()) return;
    // A status file that is there but cannot be read is left as it is: written from nothing, it would
    // lose the policy or the answer this sync did not fetch. A later sync fetches or asks again.
    std::optional<MachineState> status = read_status_file_for_update(env.home);
    if (!status) return;
    if (refreshed) {
      status->policy = std::move(fetched);
      status->policy_at = now;
    }
    if (reply) apply_consent_reply(*status, *reply, fingerprint, now);
    write_status_file(env.home, *status);
  } catch (...) {
    // Nothing is reported; what was stored stays.
  }
}

}  // namespace kd::telemetry
