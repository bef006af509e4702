/*
 * Reads and writes the telemetry section of the client policy. A signed document is verified by
 * parse_policy_section and its payload passed to policy_from_payload, which looks up the
 * `telemetry` member and reads it with policy_from_json. Both JSON forms go field by field through
 * read_field, by member name or by array position, so the two forms share one table of fields.
 * effective_endpoint and policy_allows_lib then decide from a policy read this way whether a
 * library may report, and where.
 */
#include "telemetry/policy.hpp"

#include <array>
#include <cmath>

#include "common/build_settings.hpp"
#include "common/json_guard.hpp"
#include "telemetry/json_read.hpp"

namespace kd::telemetry {
namespace {

using json_read::Json;
using json_read::put;

constexpr std::string_view kPolicyFormat = "client_policy_v1";
constexpr std::string_view kNotJson = "client policy is not JSON";
constexpr std::string_view kMalformed = "telemetry block is malformed";

// The field names in declared order: the members of the object form and the positions of the
// array form.
constexpr std::array<std::string_view, 6> kFields = {
    "enabled", "endpoint", "keys", "sample", "min_interval_seconds", "libs"};

// Object form: any other members are skipped. Array form: exactly two strings, id first. Any
// member missing or not a string gives none.
std::optional<PolicyKey> key_from_json(const Json& v) {
  std::optional<std::string> kid, pk;
  if (v.is_object()) {
    if (const auto it = v.find("kid"); it != v.end()) kid = json_read::text(*it);
    if (const auto it = v.find("pk"); it != v.end()) pk = json_read::text(*it);
  } else if (v.is_array() && v.size() == 2) {
    kid = json_read::text(v[0]);
    pk = json_read::text(v[1]);
  }
  if (!kid || !pk) return std::nullopt;
  return PolicyKey{std::move(*kid), std::move(*pk)};
}

// Reads one field into the policy; false when the value does not fit it.
bool read_field(std::size_t field, const Json& v, TelemetryPolicy& policy) {
  // The cases follow the order of kFields, so a position in the array form and a member's index in
  // that table pick the same case.
  switch (field) {
    case 0:
      return put(policy.enabled, json_read::boolean(v));
    case 1:
      return put(policy.endpoint, json_read::text(v));
    case 2:
      if (!v.is_array()) return false;
      // A keys value replaces the default list rather than adding to it; one bad key fails the
      // whole field.
      policy.keys.clear();
      for (const Json& item : v) {
        auto key = key_from_json(item);
        if (!key) return false;
        policy.keys.push_back(std::move(*key));
      }
      return true;
    case 3:
      // Any JSON number, integer or not.
      if (!v.is_number()) return false;
      // An integer is taken as well: 1 reads as 1.0.
      policy.sample = v.get<double>();
      return true;
    case 4:
      return put(policy.min_interval_seconds, json_read::unsigned64(v));
    case 5:
      if (!v.is_object()) return false;
      // Libraries not named in the object keep no entry and so stay allowed.
      policy.libs.clear();
      for (const auto& [lib, allowed] : v.items()) {
        const auto b = json_read::boolean(allowed);
        if (!b) return false;
        policy.libs.insert_or_assign(lib, *b);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

// A member of the wrong type fails the whole policy: {"enabled":true,"x":1} gives enabled with the
// other defaults, while {"enabled":1} gives none.
std::optional<TelemetryPolicy> policy_from_json(const Json& value) {
  TelemetryPolicy policy;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      for (std::size_t field = 0; field < kFields.size(); ++field) {
        if (name == kFields[field] && !read_field(field, member, policy)) return std::nullopt;
      }
    }
    return policy;
  }
  // [true, "e"] sets enabled and endpoint and leaves the other four at their defaults; seven
  // values give none.
  if (value.is_array() && value.size() <= kFields.size()) {
    for (std::size_t field = 0; field < value.size(); ++field) {
      if (!read_field(field, value[field], policy)) return std::nullopt;
    }
    return policy;
  }
  return std::nullopt;
}

Json policy_to_json(const TelemetryPolicy& policy) {
  Json keys = Json::array();
  for (const PolicyKey& key : policy.keys) keys.push_back(Json{{"kid", key.kid}, {"pk", key.pk}});
  Json libs = Json::object();
  for (const auto& [lib, allowed] : policy.libs) libs[lib] = allowed;
  Json out = Json::object();
  out["enabled"] = policy.enabled;
  out["endpoint"] = policy.endpoint;
  out["keys"] = std::move(keys);
  // JSON has no NaN or infinity.
  out["sample"] = std::isfinite(policy.sample) ? Json(policy.sample) : Json(nullptr);
  out["min_interval_seconds"] = policy.min_interval_seconds;
  out["libs"] = std::move(libs);
  return out;
}

PolicySection policy_from_payload(std::string_view payload) {
  const auto value = parse_json_strict(payload);
  if (!value) return PolicyFailure{std::string(kNotJson)};
  // A payload that parses but is not an object, an array say, has no telemetry section at all.
  if (!value->is_object()) return NoPolicy{};
  const auto it = value->find("telemetry");
  if (it == value->end()) return NoPolicy{};
  auto policy = policy_from_json(*it);
  // A `telemetry` member that is null, or of any shape policy_from_json does not read, lands here.
  if (!policy) return PolicyFailure{std::string(kMalformed)};
  return std::move(*policy);
}

PolicySection parse_policy_section(std::string_view document, const client::SigningKeys& signing_keys) {
  const auto payload =
      client::verify_envelope(signing_keys, document, kPolicyFormat, as_bytes(build::kPolicyPrefix));
  // The envelope's error code, not a text of this file, becomes the failure's text.
  if (!payload) return PolicyFailure{payload.error().code};
  return policy_from_payload(as_text(*payload));
}

std::optional<std::string> effective_endpoint(const TelemetryPolicy& policy,
                                              const std::optional<std::string>& endpoint_override) {
  std::string_view endpoint;
  if (endpoint_override) {
    endpoint = *endpoint_override;
  } else {
    // Byte for byte: another scheme, another host, a host that merely begins with the collection
    // host or a change of letter case all fail.
    if (!policy.endpoint.starts_with(build::kCollectionBase)) return std::nullopt;
    endpoint = policy.endpoint;
  }
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint);
}

bool policy_allows_lib(const TelemetryPolicy& policy, std::string_view lib,
                       const std::optional<std::string>& endpoint_override) {
  // Without a key no report could be sealed, since the first key seals them.
  if (!policy.enabled || policy.keys.empty()) return false;
  // Only an entry set to false stops the library; one missing or set to true lets it through.
  if (const auto it = policy.libs.find(lib); it != policy.libs.end() && !it->second) return false;
  return effective_endpoint(policy, endpoint_override).has_value();
}

}  // namespace kd::telemetry
