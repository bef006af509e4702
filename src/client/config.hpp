// Named configuration documents of the maker's service: where the service lives, the fetch, and
// the two payload encodings a response may announce in its `x-data-format` header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/http.hpp"
#include "client/http_response.hpp"
#include "service_error/service_error.hpp"

namespace kd::client {

// KESTOVA_API_BASE of this process, read once on first use: only in development builds (a
// non-zero store build mode), trimmed, without trailing "/", and only when it then begins with
// "https://" or "http://". Always none in release builds.
const std::optional<std::string>& service_base_override();
// The rule behind it, for a build mode and a value of the variable (none: unset or not UTF-8).
std::optional<std::string> service_base_override_for(std::uint8_t store_build_mode,
                                                     std::optional<std::string_view> value);
// The override when there is one, else the built-in service base.
std::string_view service_base();

// GET "{base}/api/config/{name}" (the name inserted unchanged), with "Authorization: Bearer {key}"
// when a key is given; the document text, decoded as the response's `x-data-format` says.
service_error::AuthResult<std::string> get_config(const HttpClient& client,
                                                  std::optional<std::string_view> api_key,
                                                  std::string_view name);

// The longest configuration response body that is read; a longer one counts as a body that could
// not be read.
inline constexpr std::size_t kConfigBodyLimit = std::size_t{16} << 20;

// What get_config makes of the service's response to its request.
service_error::AuthResult<std::string> read_config_reply(HttpResponse response,
                                                         std::optional<std::string_view> api_key,
                                                         std::string_view name);

// "buffer": Base64 of the document's bytes XORed with the key's bytes, the key repeating.
service_error::AuthResult<std::string> decode_config_buffer(std::string_view body, std::string_view api_key);
// "aead-v2": Base64 of a 12-byte nonce, the AES-256-GCM ciphertext and its tag, under a key drawn
// by HKDF-SHA256 from the account key with the document name in its info.
service_error::AuthResult<std::string> decode_config_aead_v2(std::string_view body, std::string_view api_key,
                                                             std::string_view name);

}  // namespace kd::client
