// Fuzz target: the readers of signed documents and configuration payloads: the signing-key list,
// the envelope check and the two payload decodings, each given the whole input.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/config.hpp"
#include "client/signed.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"

namespace {

namespace client = kd::client;
namespace service_error = kd::service_error;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The development build's signing key and policy prefix (tests/fixtures/service/dev_settings.json):
// the seeds hold envelopes signed with its private half, so the fuzzer starts past the signature.
constexpr std::string_view kDevKeyLine = "kx-dev01 d8tAtYhLXa4BfrrF2ROoY2XQWLxev562/YQ1GbyKuXw=\n";
constexpr std::string_view kDevPrefix = "kestova-dev-policy-tests\n";
constexpr std::string_view kApiKey = "kx_fuzz_0123456789";

const client::SigningKeys& dev_keys() {
  static const client::SigningKeys keys = [] {
    auto parsed = client::parse_signing_keys(kDevKeyLine);
    check(parsed.ok());
    return *parsed;
  }();
  return keys;
}

void key_list(std::string_view text) {
  const auto keys = client::parse_signing_keys(text);
  if (!keys) {
    check(keys.error().code == service_error::auth_codes::kGrantMalformed);
    return;
  }
  // Every key is a curve point under a plain id, and the list written out reads back the same.
  std::string written;
  for (const auto& [id, key] : *keys) {
    check(!id.empty() && id.front() != '#' && kd::trim_white_space(id) == id);
    check(kd::crypto::ed25519_public_key_valid(key));
    written += id + "\t" + kd::base64_encode(key) + "\r\n";
  }
  const auto again = client::parse_signing_keys(written);
  check(again.ok() && *again == *keys);
}

void envelope(std::string_view text) {
  const auto payload =
      client::verify_envelope(dev_keys(), text, "client_policy_v1", kd::as_bytes(kDevPrefix));
  if (!payload) {
    const std::string& code = payload.error().code;
    check(code == service_error::auth_codes::kGrantMalformed ||
          code == service_error::auth_codes::kSigningKeyUnknown ||
          code == service_error::auth_codes::kSignatureInvalid);
    return;
  }
  // A verified envelope is bound to its format and its prefix.
  check(!client::verify_envelope(dev_keys(), text, "client_policy_v2", kd::as_bytes(kDevPrefix)));
  check(!client::verify_envelope(dev_keys(), text, "client_policy_v1", {}));
}

void config_bodies(std::string_view text) {
  if (const auto plain = client::decode_config_buffer(text, kApiKey)) {
    // Scrambling the text again gives the body back (Base64 is read only in its canonical form).
    check(kd::valid_utf8(*plain));
    std::string scrambled = *plain;
    for (std::size_t i = 0; i < scrambled.size(); ++i) scrambled[i] ^= kApiKey[i % kApiKey.size()];
    check(kd::base64_encode(kd::as_bytes(scrambled)) == kd::trim_white_space(text));
  } else {
    check(plain.error().code == service_error::auth_codes::kConfigMalformed);
  }
  const auto opened = client::decode_config_aead_v2(text, kApiKey, "client_policy");
  check(opened ? kd::valid_utf8(*opened)
               : opened.error().code == service_error::auth_codes::kConfigMalformed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  key_list(text);
  envelope(text);
  config_bodies(text);
  return 0;
}
