// The report: its exact text for a snapshot, the environment it names, and its sealing for the
// collection key (opened here as the service opens it).
#include <gtest/gtest.h>

#include <set>

#include "telemetry/consent.hpp"
#include "telemetry/report.hpp"
#include "telemetry_service_util.hpp"
#include "telemetry_test_util.hpp"

namespace {

using kd::UtcTime;
using kd::telemetry::Counters;
using kd::telemetry::Entry;
using kd::test::at;
using kd::test::CollectionKey;
using kd::test::World;

// Builds the fixed counter snapshot that ExactTextOfASnapshot compares against. The expected
// report lists its three entries as fa, risk, ta, which is the order of their keys and not the
// order written here.
Counters snapshot() {
  Counters c;
  // since is one hour and half a second past the hour before kTestNow, so the period's start is
  // printed with a .500 fraction.
  c.since = UtcTime{kd::test::kTestNow.seconds - 3600, 500000000};
  // The fields map onto the report as op, f, d, n, ok, out, a twelve-bucket dur histogram and a
  // six-bucket size histogram.
  Entry sma{"ta.compute",
            "sma",
            {{"params", "default"}},
            3,
            2,
            {{"DAVIV_INPUT_DATA", 1}},
            {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            {0, 3, 0, 0, 0, 0}};
  // An empty feature name leaves "f" out of the entry. Empty outcomes omit "out", while empty
  // histograms still print as "dur":[] and "size":[].
  Entry fa{"fa.compute", "", {{"template", "DN"}}, 1, 1, {}, {}, {}};
  Entry risk{"risk.compute", "sharpe_ratio", {}, 0, 0, {}, {}, {}};  // a zero count is still reported
  c.entries = {{"ta.compute|sma|params=default", sma},
               {"fa.compute||template=DN", fa},
               {"risk.compute|sharpe_ratio|", risk}};
  // Two sessions with a five-bucket duration histogram, printed as
  // "sessions":{"n":2,"dur":[1,1,0,0,0]}.
  c.sessions = {2, {1, 1, 0, 0, 0}};
  return c;
}

// Builds the "env" object up to the open "lang" value. os and arch come from build constants, the
// caller's context fragment is pasted verbatim, then the ci flag follows; callers append the lang
// string and the closing brace.
std::string env_json(std::string_view context, bool ci) {
  return R"("env":{"os":")" + std::string(kd::build::kTargetOs) + R"(","arch":")" +
         std::string(kd::build::kTargetArch) + "\"," + std::string(context) +
         ",\"ci\":" + (ci ? "true" : "false") + R"(,"lang":)";
}

TEST(TelemetryReport, ExactTextOfASnapshot) {
  World world;
  // The padded, upper-case value still gives "ci":true, because it is trimmed and lower-cased
  // first.
  world.vars["CI"] = " TRUE ";
  auto state = world.open();
  kd::telemetry::set_context(*state, "py", "3.12");
  kd::telemetry::set_context(*state, "host", "kaggle");
  kd::telemetry::set_context(*state, "lang", "vi");
  // The end time carries 1000 ns, which is printed as .000001, while the start's 500000000 ns is
  // printed as .500. The seq 7 and the tid are copied into the report as given.
  const std::string report = kd::telemetry::build_report(
      *state, snapshot(), 7, "0123456789abcdef0123456789abcdef", UtcTime{kd::test::kTestNow.seconds, 1000});
  // py, runtime and host are printed in this fixed order whatever order set_context was called in.
  // runtime was never set, so it reads "unknown".
  const std::string expected =
      R"({"schema":1,"tid":"0123456789abcdef0123456789abcdef","seq":7,)"
      R"("period":["2024-04-30T23:00:00.500+00:00","2024-05-01T00:00:00.000001+00:00"],)"
      R"("lib":"daviv","ver":"0.2.1","catalog":"daviv/1",)" +
      env_json(R"("py":"3.12","runtime":"unknown","host":"kaggle")", true) + R"("vi"},)" +
      R"("ops":[{"op":"fa.compute","d":{"template":"DN"},"n":1,"ok":1,"dur":[],"size":[]},)"
      R"({"op":"risk.compute","f":"sharpe_ratio","n":0,"ok":0,"dur":[],"size":[]},)"
      R"({"op":"ta.compute","f":"sma","d":{"params":"default"},"n":3,"ok":2,"out":{"DAVIV_INPUT_DATA":1},)"
      R"("dur":[3,0,0,0,0,0,0,0,0,0,0,0],"size":[0,3,0,0,0,0]}],)"
      R"("sessions":{"n":2,"dur":[1,1,0,0,0]}})";
  EXPECT_EQ(report, expected);
}

TEST(TelemetryReport, PeriodContextAndCatalogFallbacks) {
  World world;
  auto state = world.open();
  // Without `since` the period is now to now; an empty snapshot has no ops.
  const std::string report =
      kd::telemetry::build_report(*state, Counters{}, 1, "t", UtcTime{kd::test::kTestNow.seconds, 0});
  // Zero nanoseconds print with no fraction, an empty session histogram prints as [], and every
  // context field falls back to "unknown".
  EXPECT_EQ(report, R"({"schema":1,"tid":"t","seq":1,)"
                    R"("period":["2024-05-01T00:00:00+00:00","2024-05-01T00:00:00+00:00"],)"
                    R"("lib":"daviv","ver":"0.2.1","catalog":"daviv/1",)" +
                        env_json(R"("py":"unknown","runtime":"unknown","host":"unknown")", false) +
                        R"("unknown"},"ops":[],"sessions":{"n":0,"dur":[]}})");

  // A context whose holder failed counts as empty; a handle without a schema names no catalog.
  World other;
  // Schema text that does not load gives a handle with no catalog, and the report then carries
  // "catalog":"".
  auto bare = other.open("not a schema");
  kd::telemetry::set_context(*bare, "lang", "en");
  try {
    // The throwing reader leaves the context holder failed. The "lang" set just above is then
    // expected to be reported as "unknown".
    bare->read_context([](const kd::telemetry::Context&) { throw std::runtime_error("failed holder"); });
  } catch (const std::runtime_error&) {
  }
  const std::string fallback = kd::telemetry::build_report(*bare, Counters{}, 2, "t", kd::test::kTestNow);
  EXPECT_NE(fallback.find(R"("catalog":"",)"), std::string::npos) << fallback;
  EXPECT_NE(fallback.find(R"("host":"unknown","ci":false,"lang":"unknown"})"), std::string::npos) << fallback;
}

TEST(TelemetryReport, CiFlagFollowsTheVariable) {
  // Only "1" and "true", after trimming white space and lower-casing, give true. Unset, empty, "0"
  // and "yes" give false.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"0", false},   {"yes", false},   {"", false},
      {"1", true},           {"TRUE", true}, {" true ", true}, {"\ttrue\n", true},
  };
  for (const auto& [value, ci] : cases) {
    World world;
    if (value) world.vars["CI"] = *value;
    auto state = world.open();
    const std::string report = kd::telemetry::build_report(*state, Counters{}, 1, "t", kd::test::kTestNow);
    EXPECT_NE(report.find(ci ? "\"ci\":true" : "\"ci\":false"), std::string::npos)
        << value.value_or("(unset)");
  }
}

TEST(TelemetryReport, SealedForTheCollectionKeyOnly) {
  const CollectionKey service;
  const std::string report = R"({"schema":1,"tid":"t","seq":1})";
  std::set<std::string> seen;
  // The key is used once as given and once wrapped in white space, and both must seal alike. seen
  // gathers every epk, nonce and ciphertext from both rounds, so any repeat fails the test.
  for (const std::string& pk : {service.public_base64(), " \n" + service.public_base64() + "\t\n"}) {
    const auto sealed = kd::telemetry::seal_report(kd::as_bytes(report), "k-1", pk);
    ASSERT_TRUE(sealed) << sealed.error();
    const std::string body = kd::telemetry::sealed_report_json(*sealed);
    EXPECT_EQ(body, R"({"v":1,"kid":"k-1","epk":")" + sealed->epk + R"(","n":")" + sealed->n + R"(","ct":")" +
                        sealed->ct + "\"}");
    // The service's matching key opens the body back to the exact report text.
    EXPECT_EQ(service.open(body), report);
    // Sealed for another key, or with another key id in the associated data, it does not open.
    EXPECT_EQ(CollectionKey().open(body), std::nullopt);
    auto relabelled = *sealed;
    relabelled.kid = "k-2";
    // Changing only kid stops the body from opening, so the key id takes part in the check.
    EXPECT_EQ(service.open(kd::telemetry::sealed_report_json(relabelled)), std::nullopt);
    // The ephemeral key decodes to 32 bytes and the nonce to 12. The ciphertext is 16 bytes longer
    // than the report.
    EXPECT_EQ(kd::base64_decode(sealed->epk)->size(), 32u);
    EXPECT_EQ(kd::base64_decode(sealed->n)->size(), 12u);
    EXPECT_EQ(kd::base64_decode(sealed->ct)->size(), report.size() + 16);
    for (const std::string& part : {sealed->epk, sealed->n, sealed->ct})
      EXPECT_TRUE(seen.insert(part).second);
  }
  // The same randomness gives the same sealing.
  const std::array<std::uint8_t, 32> secret{1, 2, 3};
  const std::array<std::uint8_t, 12> nonce{9};
  const auto a =
      kd::telemetry::seal_report_with(kd::as_bytes(report), "k", service.public_base64(), secret, nonce);
  const auto b =
      kd::telemetry::seal_report_with(kd::as_bytes(report), "k", service.public_base64(), secret, nonce);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->n, "CQAAAAAAAAAAAAAA");
}

TEST(TelemetryReport, KeysThatCannotSeal) {
  const CollectionKey service;
  const std::string good = service.public_base64();
  // Malformed keys, which have the wrong length, dropped padding, stray bits, are empty or have an
  // inner space, fail with kBadReportKey. Only surrounding white space is tolerated. Keys that
  // decode to 32 bytes but are refused during encryption fail with kEncryptionFailed.
  const std::string bad_key(kd::telemetry::kBadReportKey);
  const std::string failed(kd::telemetry::kEncryptionFailed);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kd::base64_encode(kd::Bytes(31, 7)), bad_key},
      {kd::base64_encode(kd::Bytes(33, 7)), bad_key},
      {good.substr(0, good.size() - 1), bad_key},  // padding left out
      {good.substr(0, 42) + "B=", bad_key},        // stray bits
      {"", bad_key},
      {good.substr(0, 20) + " " + good.substr(20), bad_key},
      // Points of small order: the shared secret would be all zeros, known to anyone.
      {kd::base64_encode(kd::Bytes(32, 0)), failed},
      {kd::base64_encode(kd::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       failed},
  };
  for (const auto& [pk, message] : cases) {
    // Each case must fail, and its error text must be the message paired with it.
    const auto sealed = kd::telemetry::seal_report(kd::as_bytes("{}"), "k", pk);
    ASSERT_FALSE(sealed) << pk;
    EXPECT_EQ(sealed.error(), message) << pk;
  }
}

}  // namespace
