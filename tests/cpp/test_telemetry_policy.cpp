// The telemetry section of a verified client-policy payload, its written form, and the two
// predicates on a policy: which endpoint, and whether a library may take part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/signed.hpp"
#include "common/build_settings.hpp"
#include "state_test_util.hpp"
#include "telemetry/policy.hpp"

namespace {

using kd::telemetry::effective_endpoint;
using kd::telemetry::NoPolicy;
using kd::telemetry::policy_allows_lib;
using kd::telemetry::policy_from_payload;
using kd::telemetry::PolicyFailure;
using kd::telemetry::PolicyKey;
using kd::telemetry::PolicySection;
using kd::telemetry::TelemetryPolicy;

// Failures compare by their message, so the text is part of each outcome: one message for a
// payload that is not JSON, one for a telemetry member of the wrong shape.
const PolicySection kNotJson = PolicyFailure{"client policy is not JSON"};
const PolicySection kMalformed = PolicyFailure{"telemetry block is malformed"};

// Reads a payload that must give a policy. On any other outcome it reports the payload and returns
// the default, so the test goes on.
TelemetryPolicy policy(const std::string& payload) {
  PolicySection section = policy_from_payload(payload);
  EXPECT_TRUE(std::holds_alternative<TelemetryPolicy>(section)) << payload;
  return std::holds_alternative<TelemetryPolicy>(section) ? std::get<TelemetryPolicy>(section)
                                                          : TelemetryPolicy{};
}

std::string base() { return std::string(kd::build::kCollectionBase); }

TEST(TelemetryPolicy, SectionOutcomes) {
  const TelemetryPolicy enabled_only = policy(R"({"other":[1,2],"telemetry":{"enabled":true}})");
  TelemetryPolicy want;
  want.enabled = true;
  EXPECT_EQ(enabled_only, want);
  // Members left out take their defaults: a sample of 1.0 and a min_interval_seconds of 21600,
  // which is six hours.
  EXPECT_EQ(enabled_only.sample, 1.0);
  EXPECT_EQ(enabled_only.min_interval_seconds, 21600u);
  // Being enabled is not enough for a library to take part while the policy lists no keys.
  EXPECT_FALSE(policy_allows_lib(enabled_only, "daviv", std::nullopt));  // no keys

  // A payload that is not an object, or that has no "telemetry" member matched by exact case,
  // gives NoPolicy. A telemetry member of any wrong shape is malformed: integers reject 60.0, 6e1,
  // -1 and 2^64, keys need two strings as an object or a pair, and the array form rejects a
  // seventh value. Trailing text, a form feed (which JSON does not count as whitespace), an empty
  // text and 129 levels are not JSON.
  const std::vector<std::pair<std::string, PolicySection>> cases = {
      {"[]", NoPolicy{}},
      {"{}", NoPolicy{}},
      {R"("telemetry")", NoPolicy{}},
      {R"({"Telemetry":{}})", NoPolicy{}},
      {" {\"telemetry\":{}}\r\n\t ", TelemetryPolicy{}},
      {R"({"telemetry":null})", kMalformed},
      {R"({"telemetry":"on"})", kMalformed},
      {R"({"telemetry":{"min_interval_seconds":60.0}})", kMalformed},
      {R"({"telemetry":{"min_interval_seconds":-1}})", kMalformed},
      {R"({"telemetry":{"min_interval_seconds":6e1}})", kMalformed},
      {R"({"telemetry":{"min_interval_seconds":18446744073709551616}})", kMalformed},
      {R"({"telemetry":{"enabled":1}})", kMalformed},
      {R"({"telemetry":{"endpoint":null}})", kMalformed},
      {R"({"telemetry":{"keys":[{"kid":"k"}]}})", kMalformed},
      {R"({"telemetry":{"keys":[{"kid":"k","pk":5}]}})", kMalformed},
      {R"({"telemetry":{"keys":[["k"]]}})", kMalformed},
      {R"({"telemetry":{"keys":[["k","p","x"]]}})", kMalformed},
      {R"({"telemetry":{"keys":{"kid":"k","pk":"p"}}})", kMalformed},
      {R"({"telemetry":{"sample":"0.5"}})", kMalformed},
      {R"({"telemetry":{"libs":{"daviv":"no"}}})", kMalformed},
      {R"({"telemetry":{"libs":[]}})", kMalformed},
      {R"({"telemetry":[true,"",[],1,1,{},7]})", kMalformed},
      {R"({"telemetry":[null]})", kMalformed},
      {"not json", kNotJson},
      {R"({"telemetry":{}} trailing)", kNotJson},
      {R"({"telemetry":{}})"
       "\f",
       kNotJson},
      {"", kNotJson},
      {std::string(129, '[') + std::string(129, ']'), kNotJson},
  };
  for (const auto& [payload, outcome] : cases) EXPECT_EQ(policy_from_payload(payload), outcome) << payload;
  // 128 levels are still read.
  EXPECT_EQ(policy_from_payload(std::string(128, '[') + std::string(128, ']')), PolicySection(NoPolicy{}));
}

TEST(TelemetryPolicy, FieldFormsAndDefaults) {
  // Both key forms mix in one array, and unknown members ("note" in a key, "future" in the block)
  // are skipped.
  const TelemetryPolicy full = policy(
      R"({"telemetry":{"enabled":true,"endpoint":"e","keys":[{"kid":"k1","pk":"p1","note":0},["k2","p2"]],)"
      R"("sample":1,"min_interval_seconds":0,"libs":{"b":true,"a":false},"future":null}})");
  EXPECT_TRUE(full.enabled);
  EXPECT_EQ(full.endpoint, "e");
  EXPECT_EQ(full.keys, (std::vector<PolicyKey>{{"k1", "p1"}, {"k2", "p2"}}));
  EXPECT_EQ(full.sample, 1.0);  // an integer reads as a float
  EXPECT_EQ(full.min_interval_seconds, 0u);
  EXPECT_EQ(full.libs.size(), 2u);
  EXPECT_FALSE(full.libs.at("a"));

  // The array form: values in field order, missing ones at the end take their defaults.
  const TelemetryPolicy array = policy(R"({"telemetry":[true,"e",[["k","p"]],0.5]})");
  EXPECT_TRUE(array.enabled);
  EXPECT_EQ(array.keys.size(), 1u);
  EXPECT_EQ(array.sample, 0.5);
  EXPECT_EQ(array.min_interval_seconds, 21600u);
  EXPECT_EQ(policy(R"({"telemetry":[]})"), TelemetryPolicy{});
  // Six values fill every field: the interval takes the full 64-bit range, and a sample of -2.5 is
  // accepted.
  EXPECT_EQ(
      policy(R"({"telemetry":[false,"",[],-2.5,18446744073709551615,{"x":true}]})").min_interval_seconds,
      18446744073709551615u);

  // The sample is not checked against any range: -3 and 2^64-1 are kept as read, the latter as the
  // nearest double.
  EXPECT_EQ(policy(R"({"telemetry":{"sample":-3}})").sample, -3.0);
  EXPECT_EQ(policy(R"({"telemetry":{"sample":18446744073709551615}})").sample, 18446744073709551615.0);
}

TEST(TelemetryPolicy, WrittenFormAndReadBack) {
  TelemetryPolicy p;
  p.enabled = true;
  p.endpoint = "https://c.example/x";
  p.keys = {{"k1", "p1"}, {"k2", "p2"}};
  p.sample = 0.1;
  p.min_interval_seconds = 7;
  p.libs = {{"zeta", true}, {"alpha", false}};
  // The written form is the object form with every member, and libs come out sorted by name, alpha
  // before zeta, whatever order they were set in.
  const auto json = kd::telemetry::policy_to_json(p);
  EXPECT_EQ(
      json.dump(),
      R"({"enabled":true,"endpoint":"https://c.example/x","keys":[{"kid":"k1","pk":"p1"},{"kid":"k2","pk":"p2"}],)"
      R"("sample":0.1,"min_interval_seconds":7,"libs":{"alpha":false,"zeta":true}})");
  // Wrapped in a payload, the written form reads back as the same policy.
  EXPECT_EQ(policy(R"({"telemetry":)" + json.dump() + "}"), p);
  EXPECT_EQ(
      kd::telemetry::policy_to_json(TelemetryPolicy{}).dump(),
      R"({"enabled":false,"endpoint":"","keys":[],"sample":1.0,"min_interval_seconds":21600,"libs":{}})");
}

TEST(TelemetryPolicy, EffectiveEndpoint) {
  ASSERT_EQ(base().size(), 24u);
  ASSERT_TRUE(base().ends_with("/"));
  const std::string host = base().substr(8, base().size() - 9);  // between "https://" and the final "/"
  const std::string no_slash = base().substr(0, base().size() - 1);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Without an override, the endpoint must begin with the whole base, byte for byte and
  // case-sensitive, so another scheme, a longer host, a host in the path, or the base without its
  // slash all give nullopt. What passes loses its trailing slashes: the bare base loses its slash,
  // and v1/// becomes v1.
  const std::vector<std::pair<std::string, std::optional<std::string>>> without_override = {
      {base(), no_slash},
      {base() + "v1/ingest", base() + "v1/ingest"},
      {base() + "v1///", base() + "v1"},
      {no_slash, std::nullopt},  // shorter than the base
      {"", std::nullopt},
      {"http://" + host + "/v1", std::nullopt},
      {"https://" + host + "x/v1", std::nullopt},
      {"https://" + host + ".evil.example/v1", std::nullopt},
      {"https://evil.example/" + base(), std::nullopt},
      {upper(base()) + "v1", std::nullopt},
      {"https://" + upper(host) + "/v1", std::nullopt},
  };
  TelemetryPolicy p;
  for (const auto& [endpoint, want] : without_override) {
    p.endpoint = endpoint;
    EXPECT_EQ(effective_endpoint(p, std::nullopt), want) << endpoint;
  }
  // An override stands whatever the policy says, and only loses its trailing slashes.
  p.endpoint = "https://elsewhere.example/";
  EXPECT_EQ(effective_endpoint(p, std::string("http://127.0.0.1:8123/c///")), "http://127.0.0.1:8123/c");
  // An override made only of slashes becomes the empty string, not nullopt.
  EXPECT_EQ(effective_endpoint(p, std::string("///")), "");
  EXPECT_EQ(effective_endpoint(p, std::string("")), "");
}

TEST(TelemetryPolicy, AllowsLib) {
  TelemetryPolicy p;
  p.enabled = true;
  p.keys = {{"k", "p"}};
  p.endpoint = base() + "v1";
  // Taking part needs the switch on, at least one key, an endpoint that passes effective_endpoint,
  // and no false entry for the library; a library missing from libs takes part.
  EXPECT_TRUE(policy_allows_lib(p, "daviv", std::nullopt));
  p.libs = {{"daviv", false}, {"other", true}};
  EXPECT_FALSE(policy_allows_lib(p, "daviv", std::nullopt));
  EXPECT_TRUE(policy_allows_lib(p, "other", std::nullopt));
  EXPECT_TRUE(policy_allows_lib(p, "unlisted", std::nullopt));
  EXPECT_FALSE(policy_allows_lib(p, "daviv", std::string("http://127.0.0.1:1")));  // the switch still holds

  p.libs.clear();
  p.endpoint = "https://elsewhere.example/v1";
  // An endpoint outside the base bars every library unless an override replaces it.
  EXPECT_FALSE(policy_allows_lib(p, "daviv", std::nullopt));
  EXPECT_TRUE(policy_allows_lib(p, "daviv", std::string("http://127.0.0.1:1")));

  p.enabled = false;
  // An override rescues neither a switched-off policy nor an empty key list.
  EXPECT_FALSE(policy_allows_lib(p, "daviv", std::string("http://127.0.0.1:1")));
  p.enabled = true;
  p.keys.clear();
  EXPECT_FALSE(policy_allows_lib(p, "daviv", std::string("http://127.0.0.1:1")));
}

// The harness's envelope, signed with the test key over the development build's policy prefix.
TEST(TelemetryPolicy, SectionOfASignedDocument) {
  // The fixture supplies the key line, the signed text and the prefix it was signed over.
  const auto v = kd::test::fixture_json("state/vectors.json")["envelope"];
  const auto keys = kd::client::parse_signing_keys(v["key_line"].get<std::string>());
  ASSERT_TRUE(keys.ok());
  const std::string text = v["text"];
  const PolicySection section = kd::telemetry::parse_policy_section(text, *keys);
  // The outcome depends on whether this build's policy prefix is the one the fixture was signed
  // over.
  if (kd::build::kPolicyPrefix == v["prefix"].get<std::string>()) {
    TelemetryPolicy want;
    want.enabled = true;
    EXPECT_EQ(section, PolicySection(want));
  } else {
    // Another build's prefix: the signature covers other bytes.
    EXPECT_EQ(section, PolicySection(PolicyFailure{"KESTOVA_AUTH_SIGNATURE_INVALID"}));
  }
  // With no signing keys, the key is unknown whatever the build.
  EXPECT_EQ(kd::telemetry::parse_policy_section(text, kd::client::SigningKeys{}),
            PolicySection(PolicyFailure{"KESTOVA_AUTH_SIGNING_KEY_UNKNOWN"}));
  // A bare payload that is not a signed document fails as a malformed grant, even with the right
  // keys.
  EXPECT_EQ(kd::telemetry::parse_policy_section("{\"telemetry\":{}}", *keys),
            PolicySection(PolicyFailure{"KESTOVA_AUTH_GRANT_MALFORMED"}));
}

}  // namespace
