// Facts fixed when the module is built (cmake/build_settings.cmake fills in build_settings.cpp.in).
// A development build and a release build differ only in these values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kd::build {
extern const char* const kVersion;

// 0 release; 1 development (state folder from the project root, environment overrides of the
// service base and the telemetry endpoint honoured); 2 development with plain state files.
extern const std::uint8_t kStoreBuildMode;

// Base URL of the configuration service, without a final "/".
extern const std::string_view kServiceBase;
// The collection service: "https://", its host and a final "/" (24 bytes). Policy endpoints must
// begin with it.
extern const std::string_view kCollectionBase;
// The compiled-in signing-key list: one line of an 8-character key id, a blank and the Base64
// text of an Ed25519 public key, then a line feed (54 bytes).
extern const std::string_view kSigningKeys;
// Domain label of the telemetry protocol, shared with the collection service (20 bytes).
extern const std::string_view kTelemetryLabel;
// What the signature of the client policy covers ahead of the payload (25 bytes, ending in a line
// feed).
extern const std::string_view kPolicyPrefix;
// HKDF salt (22 bytes) and info prefix (23 bytes) of encrypted configuration payloads.
extern const std::string_view kConfigHkdfSalt;
extern const std::string_view kConfigHkdfInfoPrefix;
// The legacy credential key: machine identifier of last resort (20 bytes) and Argon2id salt (32).
extern const std::string_view kLegacyDefaultUser;
extern const std::string_view kLegacyKeySalt;
// The six values of the telemetry dimension `via`: a direct call, or the caller's library or tool.
extern const std::array<std::string_view, 6> kViaValues;
// The platform the module was built for, as telemetry reports name it ("linux", "x86_64").
extern const std::string_view kTargetOs;
extern const std::string_view kTargetArch;
}  // namespace kd::build
