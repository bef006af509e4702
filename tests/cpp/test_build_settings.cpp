// The settings compiled into this build: their forms, and in a development build the values of
// tests/fixtures/service/dev_settings.json.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/build_settings.hpp"
#include "crypto/crypto.hpp"
#include "state_test_util.hpp"

namespace {

namespace build = kd::build;

// Accepts only bytes 0x20 through 0x7e. A byte of 0x80 or more fails whichever signedness char
// has, either as a negative value under 0x20 or as one above 0x7e. An empty text passes.
bool printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

TEST(BuildSettings, TextsHaveTheirFixedForms) {
  // Build modes run from 0 to 2; the last test treats mode 0 as the build that must not carry the
  // fixture's values.
  EXPECT_LE(build::kStoreBuildMode, 2);
  // With 24 characters and the first slash after the scheme at index 23, the host is exactly the
  // 15 characters from index 8 through 22.
  EXPECT_EQ(build::kCollectionBase.size(), 24u);
  EXPECT_EQ(build::kCollectionBase.substr(0, 8), "https://");
  EXPECT_EQ(build::kCollectionBase.back(), '/');
  EXPECT_EQ(build::kCollectionBase.find('/', 8), 23u);  // a host and nothing after it
  EXPECT_TRUE(build::kServiceBase.starts_with("https://") || build::kServiceBase.starts_with("http://"));
  EXPECT_EQ(build::kTelemetryLabel.size(), 20u);
  EXPECT_EQ(build::kPolicyPrefix.size(), 25u);
  EXPECT_EQ(build::kPolicyPrefix.back(), '\n');
  EXPECT_EQ(build::kConfigHkdfSalt.size(), 22u);
  EXPECT_EQ(build::kConfigHkdfInfoPrefix.size(), 23u);
  EXPECT_EQ(build::kLegacyDefaultUser.size(), 20u);
  EXPECT_EQ(build::kLegacyKeySalt, "qz7_pelorimbex_dravn_kwyt_temo_8");
  // The policy prefix ends in a line feed, so only its first 24 characters go through the
  // printable check.
  for (std::string_view text : {build::kServiceBase, build::kCollectionBase, build::kTelemetryLabel,
                                build::kPolicyPrefix.substr(0, 24), build::kConfigHkdfSalt,
                                build::kConfigHkdfInfoPrefix, build::kLegacyDefaultUser}) {
    EXPECT_TRUE(printable_ascii(text)) << text;
  }
  EXPECT_EQ(build::kViaValues[0], "direct");
  EXPECT_FALSE(build::kTargetOs.empty());
  EXPECT_FALSE(build::kTargetArch.empty());
}

TEST(BuildSettings, SigningKeyLineHoldsAValidEd25519Key) {
  const std::string_view line = build::kSigningKeys;
  ASSERT_EQ(line.size(), 54u);  // 8-character id, a blank, 44 characters of Base64, a line feed
  EXPECT_EQ(line[8], ' ');
  EXPECT_EQ(line.back(), '\n');
  // 44 Base64 characters are 11 groups of four, which decode to 33 bytes minus one byte of '='
  // padding, exactly the 32 bytes of an Ed25519 public key.
  auto key = kd::base64_decode(line.substr(9, 44));
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  EXPECT_TRUE(kd::crypto::ed25519_public_key_valid(*key));
}

TEST(BuildSettings, DevelopmentValuesComeFromTheFixtureAndReleaseNeverTrustsTheTestKey) {
  const auto dev = kd::test::fixture_json("service/dev_settings.json");
  // Mode 0 must differ from every fixture value tied to the test signing key, and its collection
  // host must lie under the reserved .invalid domain. The return skips the comparisons that apply
  // to the other modes.
  if (build::kStoreBuildMode == 0) {
    EXPECT_NE(build::kSigningKeys, dev["signing_key_line"].get<std::string>());
    EXPECT_NE(build::kTelemetryLabel, dev["telemetry_label"].get<std::string>());
    EXPECT_NE(build::kPolicyPrefix, dev["policy_prefix"].get<std::string>());
    EXPECT_TRUE(build::kCollectionBase.ends_with(".invalid/"));
    return;
  }
  const std::pair<const char*, std::string_view> compiled[] = {
      {"service_base", build::kServiceBase},
      {"collection_base", build::kCollectionBase},
      {"signing_key_line", build::kSigningKeys},
      {"telemetry_label", build::kTelemetryLabel},
      {"policy_prefix", build::kPolicyPrefix},
      {"hkdf_salt", build::kConfigHkdfSalt},
      {"hkdf_info_prefix", build::kConfigHkdfInfoPrefix},
      {"legacy_default_user", build::kLegacyDefaultUser},
      {"legacy_key_salt", build::kLegacyKeySalt},
  };
  // In modes 1 and 2 each compiled text must equal the fixture member of the same name; the name
  // is streamed so that a failure shows which one.
  for (auto [name, value] : compiled) EXPECT_EQ(value, dev[name].get<std::string>()) << name;
  // The via values must match the fixture's list element by element, in order.
  for (std::size_t i = 0; i < build::kViaValues.size(); ++i)
    EXPECT_EQ(build::kViaValues[i], dev["via_values"][i]);
}

}  // namespace
