// The telemetry section of the signed client policy: whether libraries of the family may count
// and send, which installations take part, how often a report may go, where the collection
// service lives and under which keys reports are sealed.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/signed.hpp"

namespace kd::telemetry {

struct PolicyKey {
  std::string kid;  // key id, sent with every sealed report
  std::string pk;   // standard Base64 of a 32-byte X25519 public key

  friend bool operator==(const PolicyKey&, const PolicyKey&) = default;
};

// Six hours between two reports of one library, unless the policy says otherwise.
inline constexpr std::uint64_t kDefaultMinIntervalSeconds = 21600;

struct TelemetryPolicy {
  bool enabled = false;
  std::string endpoint;
  std::vector<PolicyKey> keys;  // the first one seals the reports
  double sample = 1.0;          // fraction of installations that take part
  std::uint64_t min_interval_seconds = kDefaultMinIntervalSeconds;
  std::map<std::string, bool, std::less<>> libs;  // a library not listed is allowed

  friend bool operator==(const TelemetryPolicy&, const TelemetryPolicy&) = default;
};

// The JSON form, read: an object (missing members take their defaults, unknown ones are skipped)
// or an array of at most six values in field order. None for any other shape, a null or a value
// of the wrong type.
std::optional<TelemetryPolicy> policy_from_json(const nlohmann::ordered_json& value);
// The JSON form, written: all six members in field order, each key as an object; a sample that is
// not finite is written as null.
nlohmann::ordered_json policy_to_json(const TelemetryPolicy& policy);

// What a verified client-policy payload says about telemetry.
struct NoPolicy {
  friend bool operator==(const NoPolicy&, const NoPolicy&) = default;
};
struct PolicyFailure {
  std::string text;
  friend bool operator==(const PolicyFailure&, const PolicyFailure&) = default;
};
using PolicySection = std::variant<TelemetryPolicy, NoPolicy, PolicyFailure>;

// The member `telemetry` of a verified payload: no policy when the payload is not an object or
// lacks the member; "client policy is not JSON" or "telemetry block is malformed" otherwise.
PolicySection policy_from_payload(std::string_view payload);

// The telemetry section of a signed client-policy document: the envelope is verified first (format
// "client_policy_v1", the build's policy prefix), and a failure of that carries the error's code.
PolicySection parse_policy_section(std::string_view document, const client::SigningKeys& signing_keys);

// Where the collection service lives: the override when there is one, else the policy's endpoint
// when it lies under the collection base of the build; trailing slashes removed.
std::optional<std::string> effective_endpoint(const TelemetryPolicy& policy,
                                              const std::optional<std::string>& endpoint_override);

// Enabled, with a key, not switched off for the library, and with an endpoint.
bool policy_allows_lib(const TelemetryPolicy& policy, std::string_view lib,
                       const std::optional<std::string>& endpoint_override);

}  // namespace kd::telemetry
