// Signed documents of the maker's service: the Ed25519 keys this module trusts and the check of an
// envelope (a JSON object holding a format name, a Base64 payload and a signature over a caller's
// domain prefix followed by the payload bytes).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "service_error/service_error.hpp"

namespace kd::client {

using SigningKey = std::array<std::uint8_t, 32>;
// Key id to public key, ordered by key id.
using SigningKeys = std::map<std::string, SigningKey, std::less<>>;

// One key per line: the key id (up to the first white space), white space, and the canonical
// standard Base64 of a 32-byte Ed25519 public key. Lines are trimmed; empty lines and lines
// beginning "#" are skipped; a later line replaces an earlier one of the same id. The first bad
// line ends the parse with KESTOVA_AUTH_GRANT_MALFORMED.
service_error::AuthResult<SigningKeys> parse_signing_keys(std::string_view text);

// The compiled-in key list, parsed once. A list that does not parse is a fault of the build and
// ends the process.
const SigningKeys& builtin_signing_keys();

// The payload bytes of an envelope of the expected format whose signature over domain_prefix
// followed by the payload verifies under the listed key it names.
service_error::AuthResult<Bytes> verify_envelope(const SigningKeys& keys, std::string_view text,
                                                 std::string_view expected_format, ByteView domain_prefix);

}  // namespace kd::client
