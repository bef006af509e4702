// The vectors of tests/fixtures/state/vectors.json were made by the Python test harness with the
// `cryptography` package (tools/make_fixtures_state.py); the module's primitives must produce and
// open the same bytes, so the harness and the module agree on every format.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/base64.hpp"
#include "crypto/crypto.hpp"
#include "state_test_util.hpp"

namespace {

using kd::as_bytes;
using kd::Bytes;
using kd::test::from_hex;
namespace crypto = kd::crypto;

// The fixture is parsed once, on the first call, into a function-local static, and every test then
// reads that same object.
const nlohmann::json& vectors() {
  static const nlohmann::json v = kd::test::fixture_json("state/vectors.json");
  return v;
}

// Throws rather than returning empty bytes, so a malformed fixture fails the test with the
// offending text instead of being compared as an empty value.
Bytes b64(const nlohmann::json& text) {
  auto bytes = kd::base64_decode(text.get<std::string>());
  if (!bytes) throw std::invalid_argument("not Base64: " + text.get<std::string>());
  return *bytes;
}

// Joins the bytes of a and then b. It builds the signed message, the AEAD associated data and the
// HKDF info from their parts.
Bytes concat(std::string_view a, std::string_view b) {
  Bytes out = kd::to_bytes(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A state file is laid out as the 12-byte nonce followed by the ciphertext with its tag, with no
// associated data. Sealing the plaintext under the same key and nonce must give the body byte for
// byte.
TEST(HarnessVectors, StateFile) {
  const auto& v = vectors()["state_file"];
  const Bytes key = from_hex(v["master_key"].get<std::string>());
  const Bytes file = from_hex(v["file"].get<std::string>());
  const std::string plaintext = v["plaintext"];
  ASSERT_EQ(file.size(), plaintext.size() + crypto::kNonceBytes + crypto::kTagBytes);
  const Bytes nonce(file.begin(), file.begin() + 12);
  const Bytes body(file.begin() + 12, file.end());
  EXPECT_EQ(crypto::aes256gcm_seal(key, nonce, {}, as_bytes(plaintext)), body);
  auto opened = crypto::aes256gcm_open(key, nonce, {}, body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(kd::as_text(*opened), plaintext);
}

TEST(HarnessVectors, SignedEnvelope) {
  const auto& v = vectors()["envelope"];
  const std::string key_line = v["key_line"];
  const auto envelope = nlohmann::json::parse(v["text"].get<std::string>());
  // The key line holds an 8-character key id, a separator at index 8, then 44 Base64 characters:
  // 32 bytes need ceil(32/3) = 11 groups of 4.
  const Bytes public_key = b64(key_line.substr(9, 44));
  const Bytes payload = b64(envelope["payload"]);
  const Bytes signature = b64(envelope["signature"]["value"]);
  const std::string prefix = v["prefix"];
  EXPECT_EQ(kd::as_text(payload), v["payload"].get<std::string>());
  EXPECT_EQ(envelope["signature"]["key_id"], key_line.substr(0, 8));
  EXPECT_TRUE(crypto::ed25519_public_key_valid(public_key));
  EXPECT_TRUE(crypto::ed25519_verify(public_key, concat(prefix, kd::as_text(payload)), signature));
  EXPECT_FALSE(crypto::ed25519_verify(public_key, payload, signature));  // the prefix is part of the message
}

TEST(HarnessVectors, SealedReport) {
  const auto& v = vectors()["report"];
  const auto& sealed = v["sealed"];
  const std::string label = v["label"];
  const std::string kid = sealed["kid"];
  const Bytes ephemeral = from_hex(v["ephemeral"].get<std::string>());
  const Bytes policy_key = b64(v["public_key"]);
  const Bytes nonce = b64(sealed["n"]);
  const Bytes ct = b64(sealed["ct"]);

  // The sender derives the ephemeral public key, which must match the stored epk. It uses the
  // X25519 secret with the policy key as HKDF input, with salt epk || policy key (64 bytes) and
  // info the label. The AEAD's associated data is label, a newline, then kid.
  std::array<std::uint8_t, 32> epk{}, shared{}, aead_key{};
  ASSERT_TRUE(crypto::x25519_public_key(ephemeral, epk));
  EXPECT_EQ(kd::base64_encode(epk), sealed["epk"]);
  ASSERT_TRUE(crypto::x25519_shared_secret(ephemeral, policy_key, shared));
  Bytes salt(epk.begin(), epk.end());
  salt.insert(salt.end(), policy_key.begin(), policy_key.end());
  ASSERT_TRUE(crypto::hkdf_sha256(shared, salt, as_bytes(label), aead_key));
  const Bytes aad = concat(label + "\n", kid);
  EXPECT_EQ(crypto::chacha20poly1305_seal(aead_key, nonce, aad, as_bytes(v["report"].get<std::string>())),
            ct);

  // The collection service's side: its private key and the ephemeral public key.
  std::array<std::uint8_t, 32> shared2{};
  // X25519 is symmetric, so the policy private key with the ephemeral public key must reach the
  // same 32-byte secret.
  ASSERT_TRUE(crypto::x25519_shared_secret(from_hex(v["private_key"].get<std::string>()), epk, shared2));
  EXPECT_EQ(shared2, shared);
}

// The API key is the HKDF input, and info is info_prefix followed by name. As in the state file,
// the body is a 12-byte nonce and then ciphertext and tag.
TEST(HarnessVectors, ConfigBodies) {
  const auto& v = vectors()["config_aead_v2"];
  const std::string api_key = v["api_key"];
  const Bytes body = b64(v["body"]);
  std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(crypto::hkdf_sha256(as_bytes(api_key), as_bytes(v["salt"].get<std::string>()),
                                  concat(v["info_prefix"].get<std::string>(), v["name"].get<std::string>()),
                                  key));
  auto opened = crypto::aes256gcm_open(key, Bytes(body.begin(), body.begin() + 12), {},
                                       Bytes(body.begin() + 12, body.end()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(kd::as_text(*opened), v["text"].get<std::string>());

  // The buffer form is the text XORed byte by byte with the API key repeated. For example, byte 5
  // under a 4-character key uses key byte 1.
  const auto& b = vectors()["config_buffer"];
  Bytes text = b64(b["body"]);
  const std::string buffer_key = b["api_key"];
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] ^= static_cast<std::uint8_t>(buffer_key[i % buffer_key.size()]);
  EXPECT_EQ(kd::as_text(text), b["text"].get<std::string>());
}

// The id is the first 32 hex characters, that is 16 of the 32 bytes, of the HMAC-SHA-256 tag over
// the two fixture strings.
TEST(HarnessVectors, PseudonymousIdAndLegacyKey) {
  const auto& p = vectors()["pseudonymous_id"];
  const auto tag = crypto::hmac_sha256(as_bytes(p["device_id"].get<std::string>()),
                                       as_bytes(p["label"].get<std::string>()));
  EXPECT_EQ(kd::hex_lower(tag).substr(0, 32), p["id"]);

  // Argon2id as an independent implementation computed it, with the legacy key's parameters.
  const auto& k = vectors()["legacy_key"];
  std::array<std::uint8_t, 32> key{};
  // The braced parameters follow the order passes, memory in KiB, lanes, and that order must match
  // the fields it initialises.
  ASSERT_TRUE(crypto::argon2id(as_bytes(k["password"].get<std::string>()),
                               as_bytes(k["salt"].get<std::string>()),
                               {k["passes"], k["memory_kib"], k["lanes"]}, key));
  EXPECT_EQ(kd::hex_lower(key), k["key"]);
}

}  // namespace
