// The service sync: when the signed policy is fetched again and what is kept of it, when the
// consent is asked for, how each reply is stored, and what survives of other writers' changes.
// Requests go to a stand-in transport; the clock, key and device are the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "telemetry/sync.hpp"
#include "telemetry_service_util.hpp"
#include "telemetry_test_util.hpp"

namespace {

using kd::UtcTime;
using kd::telemetry::Body;
using kd::telemetry::HttpReply;
using kd::telemetry::MachineState;
using kd::telemetry::TelemetryPolicy;
using kd::test::at;
using kd::test::FakeTransport;
using kd::test::kTestKey;
using kd::test::PolicySigner;
using kd::test::World;
namespace fs = std::filesystem;

// The SHA-256 hex of the test key; every sync that asks the service records it as `key_sha256`, so
// the tests expect it after each query.
const std::string kFingerprint = kd::crypto::sha256_hex(kd::as_bytes(std::string_view(kTestKey)));
// The latest time a `UtcTime` can hold; a retry delay too large to add to the test clock is
// expected to stop here instead of wrapping.
const UtcTime kLastTime{kd::kUtcMaxSeconds, 999999999};

// Both the endpoint in the served policy and the base of the `/status` query; a policy whose
// endpoint differs gets no consent query.
std::string endpoint() { return std::string(kd::build::kCollectionBase) + "v1"; }

// A world whose transport and signing keys are the test's.
struct Sync {
  World world;
  // Shared, so the test can read back `calls` and set replies after the state is built around it.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  PolicySigner signer;
  // Built once in the constructor; the opt-out cases change `world` afterwards and the sync still
  // honours them, so the state reads the world when it runs.
  std::shared_ptr<kd::telemetry::TelemetryState> state;

  Sync() {
    auto env = world.environment();
    env.transport = transport;
    // Only documents signed by this signer's keys are taken; a document from a fresh
    // `PolicySigner` is refused.
    env.signing_keys = signer.keys();
    state = kd::telemetry::new_telemetry_state("daviv", "0.2.1", kd::telemetry::embedded_schema_toml(),
                                               std::move(env));
  }

  // A signed document whose payload carries this policy section (text, as the service wrote it).
  std::string document(std::string_view telemetry_json) const {
    // The section is pasted in as raw text, so a test can hand over malformed JSON and still have
    // it signed.
    return signer.document(std::string("{\"version\":7,\"telemetry\":") + std::string(telemetry_json) + "}");
  }
  // The whole stored status is read back so that tests can compare every member at once.
  MachineState status() const { return kd::telemetry::read_status_file(world.home()); }
  // `pre_send` selects the shorter refresh age: a policy 600 s old is fetched again before a send,
  // while a normal sync waits for 21600 s.
  void run(bool pre_send = false) { kd::telemetry::sync_with_server(*state, pre_send); }
};

// It must match `served_policy()` member by member once `ENDPOINT` is replaced.
const char kServedPolicy[] =
    R"({"enabled":true,"endpoint":"ENDPOINT","keys":[{"kid":"k2","pk":"cGs="}],"sample":0.5,)"
    R"("min_interval_seconds":60,"libs":{"x":false}})";

TelemetryPolicy served_policy() {
  TelemetryPolicy p;
  p.enabled = true;
  p.endpoint = endpoint();
  p.keys = {{"k2", "cGs="}};
  p.sample = 0.5;
  p.min_interval_seconds = 60;
  p.libs = {{"x", false}};
  return p;
}

std::string served_policy_json() {
  std::string text = kServedPolicy;
  // 8 is the length of "ENDPOINT"; the placeholder occurs once in `kServedPolicy`.
  text.replace(text.find("ENDPOINT"), 8, endpoint());
  return text;
}

// Accepted forms are an object with a `consent` string or an array of one to three values in the
// order consent, accepting, kid. A missing `accepting` reads as false and a missing or null `kid`
// as none. Wrong types, duplicate names at any depth, trailing text, an empty body and a stray
// 0xFF byte all give no body.
TEST(TelemetrySync, ConsentBodyForms) {
  struct Case {
    const char* text;
    std::optional<Body> expected;
  };
  const Body granted{"granted", true, "k1"};
  const std::vector<Case> cases = {
      {R"({"consent":"granted","accepting":true,"kid":"k1"})", granted},
      {R"( {"kid":"k1","extra":[1,{"a":null}],"accepting":true,"consent":"granted"} )", granted},
      {R"({"consent":"declined"})", Body{"declined", false, std::nullopt}},
      {R"({"consent":"unset","kid":null})", Body{"unset", false, std::nullopt}},
      {R"({"consent":"maybe"})", Body{"maybe", false, std::nullopt}},  // the caller judges the word
      {R"(["granted",true,"k1"])", granted},
      {R"(["declined"])", Body{"declined", false, std::nullopt}},
      {R"(["granted",false,null])", Body{"granted", false, std::nullopt}},
      {"[\"granted\",true,\"k1\"]\r\n\t ", granted},
      {R"(["granted",true,"k1",1])", std::nullopt},  // a fourth value
      {"[]", std::nullopt},
      {R"({"accepting":true})", std::nullopt},  // consent is required
      {R"({"consent":null})", std::nullopt},
      {R"({"consent":1})", std::nullopt},
      {R"({"consent":"granted","accepting":1})", std::nullopt},
      {R"({"consent":"granted","accepting":null})", std::nullopt},
      {R"({"consent":"granted","kid":5})", std::nullopt},
      {R"([null])", std::nullopt},
      {R"({"consent":"granted","consent":"declined"})", std::nullopt},
      {R"({"consent":"granted","x":{"a":1,"a":2}})", std::nullopt},  // repeated at any depth
      {R"({"consent":"granted"} x)", std::nullopt},
      {R"("granted")", std::nullopt},
      {"", std::nullopt},
      {"{\"consent\":\"gr\xff\"}", std::nullopt},
  };
  // Each expectation is an optional `Body`, so a rejected text must come back as `nullopt`, not as
  // a default body.
  for (const Case& c : cases) EXPECT_EQ(kd::telemetry::parse_consent_body(c.text), c.expected) << c.text;

  // 128 levels of nesting are read, 129 are not.
  const auto nested = [](int depth) {
    // The outer object is one level, so `depth - 1` brackets make the total `depth`; `nested(128)`
    // is the object plus 127 arrays.
    return R"({"consent":"unset","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(kd::telemetry::parse_consent_body(nested(128)));
  EXPECT_FALSE(kd::telemetry::parse_consent_body(nested(129)));
}

TEST(TelemetrySync, NothingUnderAnOptOutOrWithoutAKey) {
  const std::vector<std::pair<const char*, std::function<void(World&)>>> cases = {
      {"KESTOVA_TELEMETRY off", [](World& w) { w.vars["KESTOVA_TELEMETRY"] = "off"; }},
      {"DO_NOT_TRACK", [](World& w) { w.vars["DO_NOT_TRACK"] = "1"; }},
      {"CI", [](World& w) { w.vars["CI"] = "true"; }},
      {"telemetry.off",
       [](World& w) {
         fs::create_directories(w.auth());
         kd::test::write_text(w.auth() / "telemetry.off", "");
         ;
       }},
      {"no key", [](World& w) { w.key.reset(); }},
  };
  // Each case gets a fresh world, and the signed policy is ready for any fetch that might slip
  // through.
  for (const auto& [name, change] : cases) {
    Sync s;
    s.transport->policy_document = s.document(served_policy_json());
    change(s.world);
    s.run(false);
    // Both kinds of sync run, so neither the normal path nor the pre-send path may bypass the
    // gate.
    s.run(true);
    EXPECT_TRUE(s.transport->calls.empty()) << name;
    EXPECT_FALSE(s.world.exists(World::status_leaf())) << name;
  }
}

// A policy is fetched again once its age reaches the limit: 21600 s normally, 600 s before a send.
// A `policy_at` in the future is never treated as old. The 599.9 s case keeps the nanoseconds:
// `at(-600).seconds` plus 0.1 s is still short of 600 s.
TEST(TelemetrySync, PolicyRefreshAges) {
  struct Case {
    const char* name;
    std::optional<UtcTime> policy_at;
    bool pre_send;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, true},
      {"21599 s", at(-21599), false, false},
      {"21600 s", at(-21600), false, true},
      {"two hours, normal", at(-7200), false, false},
      {"two hours, before a send", at(-7200), true, true},
      {"599 s, before a send", at(-599), true, false},
      {"599.9 s, before a send", UtcTime{at(-600).seconds, 100000000}, true, false},
      {"600 s, before a send", at(-600), true, true},
      {"an hour ahead", at(3600), true, false},
  };
  for (const Case& c : cases) {
    Sync s;
    // `on_status()` carries a still-valid consent, so the only request in question is the policy
    // fetch.
    MachineState stored = s.world.on_status();  // a valid answer: no query
    stored.policy_at = c.policy_at;
    s.world.write_status(stored);
    s.transport->policy_document = s.document(served_policy_json());
    s.run(c.pre_send);
    EXPECT_EQ(s.transport->kinds(),
              c.fetched ? std::vector<std::string>{"policy"} : std::vector<std::string>{})
        << c.name;
    // Nothing beyond `policy` and `policy_at` may change, and they change only when a fetch
    // happened.
    MachineState expected = stored;
    if (c.fetched) {
      expected.policy = served_policy();
      expected.policy_at = kd::test::kTestNow;
    }
    EXPECT_EQ(s.status(), expected) << c.name;
    // The fetch sends the installation's API key.
    if (c.fetched) EXPECT_EQ(s.transport->calls[0].api_key, std::optional<std::string>(kTestKey));
  }
}

// A validly signed payload without a `telemetry` member counts as a refresh that removes the
// stored policy. A missing document, a wrong signature, a malformed section or a payload that is
// not JSON leaves the file unchanged.
TEST(TelemetrySync, WhatAFetchedDocumentLeaves) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Sync&)> document;
    bool refreshed;
    std::optional<TelemetryPolicy> policy;  // when refreshed
  };
  const std::vector<Case> cases = {
      {"a policy", [](const Sync& s) { return s.document(served_policy_json()); }, true, served_policy()},
      {"no telemetry member", [](const Sync& s) { return s.signer.document(R"({"version":7})"); }, true,
       std::nullopt},
      {"no document", [](const Sync&) { return std::optional<std::string>(); }, false, std::nullopt},
      {"signed by another key",
       [](const Sync&) { return PolicySigner().document(R"({"telemetry":{"enabled":true}})"); }, false,
       std::nullopt},
      {"malformed section", [](const Sync& s) { return s.document(R"({"enabled":"yes"})"); }, false,
       std::nullopt},
      {"payload not JSON", [](const Sync& s) { return s.signer.document("{\"telemetry\":{}} x"); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Sync s;
    MachineState stored = s.world.on_status();
    // Two days old, so every case reaches the fetch whatever the limit.
    stored.policy_at = at(-86400 * 2);
    s.world.write_status(stored);
    const auto before = kd::test::read_text(s.world.auth() / World::status_leaf());
    s.transport->policy_document = c.document(s);
    s.run();
    if (c.refreshed) {
      MachineState expected = stored;
      // For "no telemetry member" this is `nullopt`, so the stored policy is cleared, not kept.
      expected.policy = c.policy;
      expected.policy_at = kd::test::kTestNow;
      EXPECT_EQ(s.status(), expected) << c.name;
    } else {
      // Not written at all: no refresh and no query.
      EXPECT_EQ(kd::test::read_text(s.world.auth() / World::status_leaf()), before) << c.name;
    }
  }
}

// The consent is asked when `consent_until` is at or before now or absent, or when the recorded
// key fingerprint is missing or different. An `invalid_key` answer still inside its validity
// counts as valid. No query is made unless the policy enables this library and names this
// endpoint.
TEST(TelemetrySync, WhenTheConsentIsAsked) {
  struct Case {
    const char* name;
    std::function<void(MachineState&)> change;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"valid one more second", [](MachineState& s) { s.consent_until = at(1); }, false},
      {"valid a nanosecond more",
       [](MachineState& s) {
         // One nanosecond past now still counts as valid, so validity needs `consent_until`
         // strictly later than now.
         s.consent_until = UtcTime{kd::test::kTestNow.seconds, 1};
       },
       false},
      {"expires now", [](MachineState& s) { s.consent_until = at(0); }, true},
      {"no validity", [](MachineState& s) { s.consent_until.reset(); }, true},
      {"another key's answer", [](MachineState& s) { s.key_sha256 = std::string(64, 'a'); }, true},
      {"no key on record", [](MachineState& s) { s.key_sha256.reset(); }, true},
      {"invalid_key still valid", [](MachineState& s) { s.consent = "invalid_key"; }, false},
      // No query without a policy that allows this library, however stale the answer.
      {"library switched off",
       [](MachineState& s) {
         s.consent_until.reset();
         s.policy->libs["daviv"] = false;
       },
       false},
      {"no policy",
       [](MachineState& s) {
         s.consent_until.reset();
         s.policy.reset();
       },
       false},
      {"endpoint elsewhere",
       [](MachineState& s) {
         s.consent_until.reset();
         s.policy->endpoint = "https://elsewhere.example/v1";
       },
       false},
  };
  for (const Case& c : cases) {
    Sync s;
    MachineState stored = s.world.on_status();
    c.change(stored);
    s.world.write_status(stored);
    s.transport->status_reply = HttpReply{200, std::nullopt, R"({"consent":"declined"})"};
    s.run();
    // One GET to `/status` with the API key and an empty body, or no call at all.
    const std::vector<kd::test::ServiceCall> expected =
        c.asked ? std::vector<kd::test::ServiceCall>{{"GET", endpoint() + "/status", kTestKey, ""}}
                : std::vector<kd::test::ServiceCall>{};
    EXPECT_EQ(s.transport->calls, expected) << c.name;
  }
}

// Validity follows the reply. A parsed body gives 86400 s. An unknown word or a body that does not
// parse gives "unavailable" for 21600 s. A 401 gives `invalid_key` for 315360000 s (3650 days). A
// 503 gives its retry-after raised to at least 3600 s (60 becomes 3600, 7200 stays), or 21600 s
// without one.
TEST(TelemetrySync, EachReplyIsStored) {
  // What the reply leaves of a status that held "granted", accepting, kid "k1" for another key;
  // members the case does not name stay as they were.
  struct Case {
    const char* name;
    HttpReply reply;
    const char* consent;
    UtcTime until;
    // Left empty, these two mean the stored value stands, as for "another word", where `accepting`
    // and `kid` stay `true` and "k1".
    std::optional<bool> accepting = std::nullopt;
    std::optional<std::string> kid = std::nullopt;
    // A `kid` the stored policy does not list clears `policy_at`, so the next sync fetches the
    // policy again.
    bool clears_policy_at = false;
  };
  const std::vector<Case> cases = {
      {"granted with a listed kid",
       {200, std::nullopt, R"({"consent":"granted","accepting":true,"kid":"k1"})"},
       "granted",
       at(86400),
       true,
       "k1"},
      {"declined with an unlisted kid",
       {200, std::nullopt, R"({"consent":"declined","kid":"k9"})"},
       "declined",
       at(86400),
       false,
       "k9",
       true},
      {"unset without a kid", {200, std::nullopt, R"(["unset",true])"}, "unset", at(86400), true},
      {"another word",
       {200, std::nullopt, R"({"consent":"Granted","accepting":false,"kid":"k9"})"},
       "unavailable",
       at(21600)},
      {"not JSON", {200, std::nullopt, "<html>"}, "unavailable", at(21600)},
      {"401", {401, 60, ""}, "invalid_key", at(315360000)},
      {"503 retry-after 60", {503, 60, ""}, "unavailable", at(3600)},
      {"503 retry-after 7200", {503, 7200, ""}, "unavailable", at(7200)},
      {"503 without retry-after", {503, std::nullopt, ""}, "unavailable", at(21600)},
      {"no response", {}, "unavailable", at(21600)},
      {"a delay past the year 9999",
       {429, std::numeric_limits<std::uint64_t>::max(), ""},
       "unavailable",
       kLastTime},
  };
  for (const Case& c : cases) {
    Sync s;
    MachineState stored = s.world.on_status();
    // The fingerprint differs from the test key's, so every case forces a query.
    stored.key_sha256 = std::string(64, 'a');  // another key's answer: asked again
    stored.accepting = true;
    stored.kid = "k1";
    s.world.write_status(stored);
    s.transport->status_reply = c.reply;
    s.run();
    MachineState expected = stored;
    // Whatever the reply, the answer is recorded against the key that asked.
    expected.key_sha256 = kFingerprint;
    expected.consent = c.consent;
    expected.consent_until = c.until;
    if (c.accepting) expected.accepting = *c.accepting;
    if (c.kid) expected.kid = c.kid;
    if (c.clears_policy_at) expected.policy_at.reset();
    EXPECT_EQ(s.status(), expected) << c.name;
  }
}

// With no status file at all, the sync fetches the policy, then asks, then stores both in one
// write. The new policy's own kid "k2" counts as listed, so `policy_at` survives.
TEST(TelemetrySync, RefreshAndQueryInOneWriteWithTheNewPolicy) {
  Sync s;
  s.transport->policy_document = s.document(served_policy_json());
  // The kid of the policy just fetched counts as listed.
  s.transport->status_reply =
      HttpReply{200, std::nullopt, R"({"consent":"granted","accepting":true,"kid":"k2"})"};
  s.run();
  EXPECT_EQ(s.transport->kinds(), (std::vector<std::string>{"policy", "GET"}));
  MachineState expected;
  expected.key_sha256 = kFingerprint;
  expected.consent = "granted";
  expected.accepting = true;
  expected.kid = "k2";
  expected.consent_until = at(86400);
  expected.policy = served_policy();
  expected.policy_at = kd::test::kTestNow;
  EXPECT_EQ(s.status(), expected);

  // A policy that does not allow the library is still stored, and nothing is asked.
  Sync off;
  // Keys are given here in their array form; the policy is stored even though it switches this
  // library off.
  off.transport->policy_document =
      off.document(R"({"enabled":true,"keys":[["k","cGs="]],"libs":{"daviv":false}})");
  off.run();
  EXPECT_EQ(off.transport->kinds(), std::vector<std::string>{"policy"});
  ASSERT_TRUE(off.status().policy);
  EXPECT_EQ(off.status().policy->libs.at("daviv"), false);
  EXPECT_EQ(off.status().policy_at, kd::test::kTestNow);
  // No query was made, so the consent stays unset.
  EXPECT_EQ(off.status().consent, std::nullopt);
}

// The final write re-reads the file, so members changed by another process while the GET ran
// survive. Only `key_sha256`, `consent` and `consent_until` are taken from this sync; the 503
// without retry-after gives 21600 s.
TEST(TelemetrySync, ChangesOfOtherWritersSurviveExceptTheFieldsSet) {
  Sync s;
  MachineState stored = s.world.on_status();
  stored.key_sha256 = std::string(64, 'a');
  s.world.write_status(stored);
  // While the query runs, another process stores a newer policy and another kid.
  MachineState other = stored;
  other.policy->min_interval_seconds = 5;
  other.kid = "k7";
  // Runs while the GET is in flight, after this sync has read the file.
  s.transport->during_get = [&] { s.world.write_status(other); };
  s.transport->status_reply = HttpReply{503, std::nullopt, ""};
  s.run();
  MachineState expected = other;
  expected.key_sha256 = kFingerprint;
  expected.consent = "unavailable";
  expected.consent_until = at(21600);
  EXPECT_EQ(s.status(), expected);
}

TEST(TelemetrySync, TheWriteWaitsForTheFileLockButNoRequestDoes) {
  Sync s;
  s.transport->policy_document = s.document(served_policy_json());
  s.transport->status_reply = HttpReply{200, std::nullopt, R"({"consent":"granted","accepting":true})"};
  // Both requests are made while another holder has the lock: neither waits for it.
  auto held = std::make_unique<std::optional<kd::telemetry::TelemetryLock>>(
      kd::telemetry::lock_telemetry_files(s.world.home()));
  ASSERT_TRUE(held->has_value());
  std::atomic<bool> asked{false};
  std::atomic<bool> done{false};
  s.transport->during_get = [&] { asked = true; };
  std::thread worker([&] {
    s.run();
    done = true;
  });
  // A bound of 30 s keeps a broken sync from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!asked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(asked);
  // The 50 ms pause gives a worker that wrongly skipped the lock time to finish or write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);  // waiting to write
  EXPECT_FALSE(s.world.exists(World::status_leaf()));
  // Releasing the lock lets the blocked write finish, and `join` then waits for it.
  held.reset();
  worker.join();
  EXPECT_EQ(s.transport->kinds(), (std::vector<std::string>{"policy", "GET"}));
  // `accepting` alone was enough for the reply to be stored as granted.
  EXPECT_EQ(s.status().consent, "granted");
}

}  // namespace
