// The service client's parsers and rules that need no service: the signing-key list, the shape of
// an envelope, which URLs may be requested, the service base override, and the two payload
// decodings. The signature checks and the requests themselves are driven from tests/py/test_client.py.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/config.hpp"
#include "client/http.hpp"
#include "client/signed.hpp"
#include "common/base64.hpp"
#include "common/build_settings.hpp"
#include "state_test_util.hpp"

namespace {

using kd::client::SigningKeys;
using kd::service_error::AuthError;
using std::nullopt;
namespace client = kd::client;
namespace service_error = kd::service_error;

// Two valid Ed25519 public keys (the development and the release build's).
const std::string kKeyA = "d8tAtYhLXa4BfrrF2ROoY2XQWLxev562/YQ1GbyKuXw=";
const std::string kKeyB = "gFhXBKPq9Y0aqczbaFvJEIzrNkFwV2eXrwKrPJc1eWE=";

// Takes the bytes by value so that callers can pass a braced list of byte values, as the UTF-8
// case in ConfigBuffer does.
std::string b64_of(std::vector<std::uint8_t> bytes) { return kd::base64_encode(bytes); }

// Turns a Base64 key into the SigningKey array used to build expected maps. It is called only with
// kKeyA, kKeyB and the compiled key, each 44 characters that decode to 32 bytes.
client::SigningKey key_bytes(const std::string& b64) {
  const auto bytes = kd::base64_decode(b64);
  client::SigningKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

const std::string kMalformed = "Signed document is malformed: ";
// Both parser errors share this Vietnamese text whatever the detail, so only the English message
// changes from case to case.
const std::string kMalformedVi = "Tài liệu do máy chủ gửi về sai định dạng";

// Builds the exact error that the key-list parser and the envelope check return. The tests compare
// whole AuthError values, so the code, kind, both messages, the false flag and upgrade_client must
// all match.
AuthError malformed(const std::string& detail) {
  return AuthError{"KESTOVA_AUTH_GRANT_MALFORMED",
                   service_error::AuthErrorKind::Protocol,
                   kMalformed + detail,
                   kMalformedVi,
                   false,
                   "upgrade_client"};
}

struct KeyListCase {
  const char* what;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;  // id, Base64 key, in key-id order
};

TEST(SigningKeys, ParsesKeyLines) {
  // This is U+00A0 in UTF-8; the case that uses it shows that a no-break space separates id and
  // key just as a blank or tab does.
  const std::string nbsp = "\xC2\xA0";
  const std::vector<KeyListCase> cases = {
      {"empty text", "", {}},
      {"comments and blank lines only", "# keys\n\n   \n  # indented comment\n", {}},
      {"comment, blank line, CRLF line", "# trusted\n\nkx-dev01 " + kKeyA + "\r\n", {{"kx-dev01", kKeyA}}},
      {"tab between id and key", "kx-dev01\t" + kKeyA, {{"kx-dev01", kKeyA}}},
      {"blanks around the line and between", "   kx-a  \t  " + kKeyA + "  \n", {{"kx-a", kKeyA}}},
      {"Unicode white space between", "kx-a" + nbsp + kKeyA, {{"kx-a", kKeyA}}},
      {"last line without a line feed",
       "kx-a " + kKeyA + "\nkx-b " + kKeyB,
       {{"kx-a", kKeyA}, {"kx-b", kKeyB}}},
      {"ordered by key id", "kx-z " + kKeyA + "\nkx-a " + kKeyB + "\n", {{"kx-a", kKeyB}, {"kx-z", kKeyA}}},
      {"a later line replaces an earlier one", "kx-a " + kKeyA + "\nkx-a " + kKeyB + "\n", {{"kx-a", kKeyB}}},
      {"a lone carriage return is white space", "kx-a " + kKeyA + "\r\r\n", {{"kx-a", kKeyA}}},
  };
  // Each case is checked twice: by value against a map built from want, and by the order its
  // entries come out in, which must follow the key id even when the text lists them otherwise.
  for (const auto& c : cases) {
    const auto got = client::parse_signing_keys(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    SigningKeys want;
    // For the duplicate-id case, want holds only the later key, so a parser that kept the first
    // line's key would fail here.
    for (const auto& [id, key] : c.want) want.emplace(id, key_bytes(key));
    EXPECT_EQ(*got, want) << c.what;
    std::vector<std::string> order;
    for (const auto& entry : *got) order.push_back(entry.first);
    std::vector<std::string> want_order;
    for (const auto& entry : c.want) want_order.push_back(entry.first);
    EXPECT_EQ(order, want_order) << c.what;
  }
}

// Any bad line fails the whole parse, even after good lines, and the error carries the detail of
// the first bad line met.
TEST(SigningKeys, FirstBadLineEndsTheParse) {
  const std::vector<std::uint8_t> key31(31, 7), key33(33, 7);
  const std::vector<std::uint8_t> not_a_point(32, 0xFF);  // y is not below the field prime
  const struct {
    const char* what;
    std::string text;
    std::string detail;
  } cases[] = {
      {"id without a key", "kx-dev01\n", "a signing key line has no key"},
      {"id and blanks only", "kx-dev01   \n", "a signing key line has no key"},
      {"31 bytes", "kx-a " + b64_of(key31), "a signing key is not 32 bytes of base64"},
      {"33 bytes", "kx-a " + b64_of(key33), "a signing key is not 32 bytes of base64"},
      {"unpadded Base64", "kx-a " + kKeyA.substr(0, 43), "a signing key is not 32 bytes of base64"},
      {"URL-safe alphabet", "kx-a " + std::string("d8tAtYhLXa4BfrrF2ROoY2XQWLxev562_YQ1GbyKuXw="),
       "a signing key is not 32 bytes of base64"},
      {"key split by a blank", "kx-a " + kKeyA.substr(0, 20) + " " + kKeyA.substr(20),
       "a signing key is not 32 bytes of base64"},
      {"not a curve point", "kx-a " + b64_of(not_a_point), "a signing key is not a valid Ed25519 key"},
      {"bad line before a good one", "kx-a\nkx-b " + kKeyB, "a signing key line has no key"},
      {"good line before a bad one", "kx-b " + kKeyB + "\nkx-a " + b64_of(key31),
       "a signing key is not 32 bytes of base64"},
  };
  // ASSERT_FALSE ends the test at the first case that parses, before error() is read.
  for (const auto& c : cases) {
    const auto got = client::parse_signing_keys(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), malformed(c.detail)) << c.what;
  }
}

// The compiled line is an 8-character id, a blank at index 8 and the 44-character key from index
// 9, so its one entry must map that id to the decoded key bytes.
TEST(SigningKeys, BuiltinListIsTheCompiledInLine) {
  const SigningKeys& keys = client::builtin_signing_keys();
  const std::string_view line = kd::build::kSigningKeys;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, line.substr(0, 8));
  EXPECT_EQ(keys.begin()->second, key_bytes(std::string(line.substr(9, 44))));
  EXPECT_EQ(&client::builtin_signing_keys(), &keys);  // parsed once
}

// The harness's envelope (made with the test signing key) and the key list that trusts it.
struct Vector {
  // Parsed from the vector's key_line; these keys must trust the envelope's signer.
  SigningKeys keys;
  std::string text;
  std::string prefix;
  std::string payload;
};
// Reads the fixture anew on each call. A key line that does not parse throws, which Google Test
// reports as a failure of the calling test.
Vector envelope_vector() {
  const auto v = kd::test::fixture_json("state/vectors.json")["envelope"];
  auto keys = client::parse_signing_keys(v["key_line"].get<std::string>());
  if (!keys) throw std::runtime_error("the vector's key line does not parse");
  return {*keys, v["text"], v["prefix"], v["payload"]};
}

TEST(Envelope, HarnessVectorVerifies) {
  const Vector v = envelope_vector();
  const auto payload = client::verify_envelope(v.keys, v.text, "client_policy_v1", kd::as_bytes(v.prefix));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(kd::as_text(*payload), v.payload);
}

TEST(Envelope, ShapesThatAreNotAnEnvelope) {
  const Vector v = envelope_vector();
  const auto good = nlohmann::ordered_json::parse(v.text);
  // Copies the parsed good envelope, applies one change and serialises the result; ordered_json
  // keeps member order, so only the changed member differs.
  auto with = [&](auto change) {
    nlohmann::ordered_json e = good;
    change(e);
    return e.dump();
  };
  // 128 opening brackets followed by 128 closing ones; inside the extra member's own array this
  // nests 129 arrays under the root object.
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "[";
  for (int i = 0; i < 128; ++i) deep += "]";
  // Relies on the vector text starting with its opening brace, so that a member and a comma placed
  // in front of these members make one object again.
  const std::string members = v.text.substr(1);  // the good envelope without its opening brace
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"an array of the values",
       nlohmann::ordered_json::array({good["format"], good["payload"], good["signature"]}).dump()},
      {"text after the object", v.text + " x"},
      {"two objects", v.text + v.text},
      {"format missing", with([](auto& e) { e.erase("format"); })},
      {"payload is a number", with([](auto& e) { e["payload"] = 1; })},
      {"signature is a string", with([](auto& e) { e["signature"] = "sig"; })},
      {"alg missing", with([](auto& e) { e["signature"].erase("alg"); })},
      {"key_id is null", with([](auto& e) { e["signature"]["key_id"] = nullptr; })},
      {"value is an array", with([](auto& e) { e["signature"]["value"] = nlohmann::ordered_json::array(); })},
      {"format named twice", "{\"format\":\"x\"," + members},
      {"an extra member nested too deep", "{\"extra\":[" + deep + "]," + members},
  };
  // Every malformed shape, from empty text to a duplicate member, must give the one generic detail
  // rather than a message naming the fault.
  for (const auto& c : cases) {
    const auto got = client::verify_envelope(v.keys, c.text, "client_policy_v1", kd::as_bytes(v.prefix));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), malformed("not a signed envelope")) << c.what;
  }
  // Other members are skipped, up to the nesting limit.
  std::string deep_ok = deep.substr(1, 126) + deep.substr(129, 126);
  // Unknown members at the top level, a deeply nested one and one inside signature must all be
  // skipped, and the envelope must still verify.
  for (const std::string& text :
       {with([](auto& e) {
          e["note"] = {1, 2};
        }),
        "{\"extra\":[" + deep_ok + "]," + members, with([](auto& e) { e["signature"]["note"] = "x"; })}) {
    EXPECT_TRUE(client::verify_envelope(v.keys, text, "client_policy_v1", kd::as_bytes(v.prefix))) << text;
  }
}

// With the flag set, plain HTTP is allowed only to a loopback host: any 127.x.y.z address,
// localhost in any case, or [::1]. Without the flag only HTTPS passes. Lookalike host names, an
// IPv4-mapped address, other schemes, a missing scheme, a blank in the host and an embedded CRLF
// are refused either way.
TEST(HttpUrls, OnlyHttpsAndLoopbackHttpMayBeRequested) {
  const struct {
    std::string url;
    bool with_loopback_http;  // as in a development build
    bool release;             // as in a release build
  } cases[] = {
      {"https://api.kestova.invalid/api/config/x", true, true},
      {"HTTPS://api.kestova.invalid", true, true},
      {"https://127.0.0.1:8443", true, true},
      {"http://127.0.0.1:9/api/config/x", true, false},
      {"http://127.1.2.3", true, false},
      {"http://localhost:8080", true, false},
      {"http://LocalHost", true, false},
      {"http://[::1]:8080", true, false},
      {"http://192.0.2.1", false, false},
      {"http://10.0.0.1", false, false},
      {"http://127.0.0.1.example.test", false, false},
      {"http://localhost.example.test", false, false},
      {"http://[::ffff:192.0.2.1]", false, false},
      {"http://api.kestova.invalid", false, false},
      {"ftp://127.0.0.1/x", false, false},
      {"file:///etc/passwd", false, false},
      {"ws://127.0.0.1", false, false},
      {"//127.0.0.1/x", false, false},
      {"127.0.0.1", false, false},
      {"", false, false},
      {"https://api.kestova invalid", false, false},
      {"https://api.kestova.invalid/\r\nX-Injected: 1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::url_allowed(c.url, true), c.with_loopback_http) << c.url;
    EXPECT_EQ(client::url_allowed(c.url, false), c.release) << c.url;
  }
}

TEST(ServiceBase, OverrideRule) {
  const std::string nbsp = "\xC2\xA0";
  const struct {
    std::uint8_t mode;
    std::optional<std::string> value;
    std::optional<std::string> want;
  } cases[] = {
      {0, "https://api.kestova.test", nullopt},
      {0, "http://127.0.0.1:9", nullopt},
      {1, nullopt, nullopt},
      {1, "https://api.kestova.test", "https://api.kestova.test"},
      {2, "http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {1, "  https://api.kestova.test///  ", "https://api.kestova.test"},
      {1, "\thttps://api.kestova.test/v1/\n", "https://api.kestova.test/v1"},
      {1, nbsp + "https://api.kestova.test" + nbsp, "https://api.kestova.test"},
      {1, "", nullopt},
      {1, "   ", nullopt},
      {1, "///", nullopt},
      {1, "https://", nullopt},  // "https:" once the slashes are gone
      {1, "HTTPS://api.kestova.test", nullopt},
      {1, "ftp://api.kestova.test", nullopt},
      {1, "api.kestova.test", nullopt},
  };
  for (const auto& c : cases) {
    // The string_view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> value =
        c.value ? std::optional<std::string_view>(*c.value) : nullopt;
    // The mode is streamed as int because a uint8_t would print as a character.
    EXPECT_EQ(client::service_base_override_for(c.mode, value), c.want)
        << int(c.mode) << " " << c.value.value_or("<unset>");
  }
}

// Same shape as malformed, but with the config error code and free English and Vietnamese texts.
AuthError config_malformed(std::string en, std::string vi) {
  return AuthError{"KESTOVA_AUTH_CONFIG_MALFORMED",
                   service_error::AuthErrorKind::Protocol,
                   std::move(en),
                   std::move(vi),
                   false,
                   "upgrade_client"};
}
// Shared by both config decoders, which give the same error for a body that is not Base64.
const AuthError kNotBase64 =
    config_malformed("Config payload is not valid base64", "Cấu hình từ máy chủ không phải base64 hợp lệ");

TEST(ConfigBuffer, Decodes) {
  const auto v = kd::test::fixture_json("state/vectors.json")["config_buffer"];
  const std::string body = v["body"], key = v["api_key"], text = v["text"];
  EXPECT_EQ(client::decode_config_buffer(body, key).value(), text);
  // White space before and after the body is ignored, and an empty body with a key gives empty
  // text.
  EXPECT_EQ(client::decode_config_buffer("\r\n " + body + "\n", key).value(), text);
  EXPECT_EQ(client::decode_config_buffer("", key).value(), "");

  // "é" scrambled with "a" (0x61); read with "b" it becomes C0 AA, an overlong form.
  const std::string e_acute = b64_of({0xC3 ^ 0x61, 0xA9 ^ 0x61});
  EXPECT_EQ(client::decode_config_buffer(e_acute, "a").value(), "\xC3\xA9");
  EXPECT_EQ(
      client::decode_config_buffer(e_acute, "b").error(),
      config_malformed("Decrypted config is not UTF-8", "Cấu hình sau khi giải mã không phải văn bản UTF-8"));
  // An empty key is refused even for a body that the right key opens.
  EXPECT_EQ(client::decode_config_buffer(body, "").error(),
            config_malformed("Legacy config format requires an API key",
                             "Định dạng cấu hình cũ cần khoá API để mở"));
  EXPECT_EQ(client::decode_config_buffer("not base64!", key).error(), kNotBase64);
  // Dropping the last character leaves a body that does not decode as Base64.
  EXPECT_EQ(client::decode_config_buffer(body.substr(0, body.size() - 1), key).error(), kNotBase64);
}

// Up to 12 decoded bytes are too short to hold the nonce, and from 13 bytes on the nonce check
// passes. Because every body is made of 0x5A bytes, the tag check then fails. This includes 13 to
// 27 bytes, which are shorter than a 12-byte nonce plus a 16-byte tag yet report failed
// authentication rather than too short.
TEST(ConfigAeadV2, LengthsAndTag) {
  const AuthError too_short = config_malformed("Config payload is too short to contain a nonce",
                                               "Cấu hình từ máy chủ quá ngắn, thiếu nonce");
  const AuthError failed = config_malformed("Config payload failed authentication",
                                            "Cấu hình từ máy chủ không qua được kiểm tra toàn vẹn");
  const struct {
    std::size_t bytes;
    AuthError want;
  } cases[] = {{0, too_short}, {12, too_short}, {13, failed}, {20, failed},
               {27, failed},   {28, failed},    {64, failed}};
  for (const auto& c : cases) {
    const std::string body = b64_of(std::vector<std::uint8_t>(c.bytes, 0x5A));
    EXPECT_EQ(client::decode_config_aead_v2(body, "kx_key", "client_policy").error(), c.want) << c.bytes;
  }
  EXPECT_EQ(client::decode_config_aead_v2("%%%%", "kx_key", "client_policy").error(), kNotBase64);
}

TEST(ConfigAeadV2, HarnessVector) {
  const auto v = kd::test::fixture_json("state/vectors.json")["config_aead_v2"];
  // The vector only opens with the development salt, so other builds skip this test instead of
  // failing it.
  if (kd::build::kConfigHkdfSalt != v["salt"].get<std::string>()) {
    GTEST_SKIP() << "the vector is made with the development build's HKDF salt";
  }
  const std::string body = v["body"], key = v["api_key"], name = v["name"];
  EXPECT_EQ(client::decode_config_aead_v2(" " + body + "\n", key, name).value(),
            v["text"].get<std::string>());
  // The name is part of the key, and so is every byte of the account key.
  EXPECT_FALSE(client::decode_config_aead_v2(body, key, name + "2"));
  EXPECT_FALSE(client::decode_config_aead_v2(body, key + " ", name));
}

}  // namespace
