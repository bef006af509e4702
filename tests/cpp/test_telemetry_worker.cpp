// The worker's pass against a stand-in transport: the report it seals (opened here as the service
// opens it), the gates that hold a report back, what each answer of the service leaves in the two
// files, an opt-out made while the pass runs, and the temporary files of killed writes it removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rename_hook.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/recording.hpp"
#include "telemetry/report.hpp"
#include "telemetry/worker.hpp"
#include "telemetry_service_util.hpp"
#include "telemetry_test_util.hpp"
#include "whole_second_mount.hpp"

namespace {

using kd::UtcTime;
using kd::telemetry::Counters;
using kd::telemetry::Entry;
using kd::telemetry::HttpReply;
using kd::telemetry::LibState;
using kd::telemetry::MachineState;
using kd::test::at;
using kd::test::CollectionKey;
using kd::test::FakeTransport;
using kd::test::kTestKey;
using kd::test::World;
namespace fs = std::filesystem;

const std::string kFingerprint = kd::crypto::sha256_hex(kd::as_bytes(std::string_view(kTestKey)));

std::string endpoint() { return std::string(kd::build::kCollectionBase) + "v1"; }

Entry entry(std::string op, std::string f, kd::telemetry::Count n) {
  Entry e;
  e.op = std::move(op);
  e.f = std::move(f);
  e.n = n;
  e.ok = n;
  e.dur = std::vector<kd::telemetry::Count>(12, 0);
  e.dur[0] = n;
  return e;
}

Counters counted(kd::telemetry::Count sma, kd::telemetry::Count sessions,
                 std::optional<UtcTime> since = at(-3600)) {
  Counters c;
  c.since = since;
  if (sma > 0) c.entries["ta.compute|sma|"] = entry("ta.compute", "sma", sma);
  c.sessions.n = sessions;
  if (sessions > 0) c.sessions.dur = {sessions, 0, 0, 0, 0};
  return c;
}

// An installation that is on, with a policy sealing for `service`, and counts waiting to be sent.
struct Pass {
  World world;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  CollectionKey service;
  std::shared_ptr<kd::telemetry::TelemetryState> state;
  int device_lookups = 0;
  std::function<void(int)> on_device_lookup;  // runs at every lookup after the opening
  MachineState status;
  LibState file;

  Pass() {
    status = world.on_status();
    status.kid = "k1";
    status.policy->keys = {{"k1", service.public_base64()}, {"k2", CollectionKey().public_base64()}};
    status.policy->min_interval_seconds = 3600;
    file.counters = counted(5, 1);
    file.seq = 4;
    file.last_sent_at = at(-86400);
    file.retry_at = at(-60);
    transport->post_reply = HttpReply{202, std::nullopt, ""};
  }

  // Writes the files and opens the handle.
  void open() {
    world.write_status(status);
    kd::telemetry::write_counter_file(world.home(), "daviv", file);
    auto env = world.environment();
    env.transport = transport;
    env.device_id = [this]() -> std::optional<std::string> {
      if (state && on_device_lookup) on_device_lookup(++device_lookups);
      return world.device;
    };
    state = kd::telemetry::new_telemetry_state("daviv", "0.2.1", kd::telemetry::embedded_schema_toml(),
                                               std::move(env));
  }

  void run() {
    if (!state) open();
    kd::telemetry::run_worker(*state);
  }

  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& c : transport->calls)
      if (c.what == "POST") out.push_back(c.body);
    return out;
  }
  MachineState status_now() const { return kd::telemetry::read_status_file(world.home()); }
  LibState file_now() const { return world.counters(); }
};

TEST(TelemetryWorker, SendsOneSealedReportOfTheFileAndTheCountsInMemory) {
  Pass p;
  p.open();
  kd::telemetry::set_context(*p.state, "lang", "en");
  // Counts still in memory join the file's in the pass's flush.
  p.state->pending().merge(counted(2, 0, std::nullopt));
  p.run();

  ASSERT_EQ(p.transport->calls.size(), 1u);  // the policy is fresh and the answer valid: only the report
  const auto& call = p.transport->calls[0];
  EXPECT_EQ(call.what, "POST");
  EXPECT_EQ(call.url, endpoint());
  EXPECT_EQ(call.api_key, std::optional<std::string>(kTestKey));
  EXPECT_EQ(nlohmann::ordered_json::parse(call.body)["kid"], "k1");

  Counters sent = counted(7, 1);
  const std::string expected = kd::telemetry::build_report(
      *p.state, sent, 5, kd::telemetry::pseudonymous_id(kd::test::kTestDevice), kd::test::kTestNow);
  EXPECT_EQ(p.service.open(call.body), expected);
  EXPECT_NE(expected.find(R"("seq":5,"period":["2024-04-30T23:00:00+00:00","2024-05-01T00:00:00+00:00"])"),
            std::string::npos);

  // Accepted: the counts leave the file, the sequence number moves on, the retry time goes.
  LibState after;
  after.seq = 5;
  after.last_sent_at = kd::test::kTestNow;
  EXPECT_EQ(p.file_now(), after);
  EXPECT_EQ(p.status_now(), p.status);
  EXPECT_TRUE(p.state->on());
}

TEST(TelemetryWorker, EachAnswerLeavesTheFiles) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::function<void(LibState&, MachineState&)> expect;  // applied to the files as placed
    bool stays_on = true;
  };
  const auto emptied = [](LibState& f) { f.counters = Counters{}; };
  const std::vector<Case> cases = {
      {"202",
       {202, 60, "{}"},
       [](LibState& f, MachineState&) {
         f.counters = Counters{};
         f.seq = 5;
         f.last_sent_at = kd::test::kTestNow;
         f.retry_at.reset();
       }},
      {"401",
       {401, std::nullopt, ""},
       [&](LibState& f, MachineState& s) {
         emptied(f);
         s.key_sha256 = kFingerprint;
         s.consent = "invalid_key";
         s.consent_until = at(315360000);
       },
       false},
      {"403 retry-after 600",
       {403, 600, ""},
       [&](LibState& f, MachineState& s) {
         emptied(f);
         s.consent = "declined";
         s.consent_until = at(600);
       },
       false},
      {"403",
       {403, std::nullopt, ""},
       [&](LibState& f, MachineState& s) {
         emptied(f);
         s.consent = "declined";
         s.consent_until = at(86400);
       },
       false},
      {"413", {413, std::nullopt, ""}, [&](LibState& f, MachineState&) { emptied(f); }},
      {"422",
       {422, std::nullopt, ""},
       [&](LibState& f, MachineState& s) {
         emptied(f);
         s.policy_at.reset();
       }},
      {"429 retry-after 60", {429, 60, ""}, [](LibState& f, MachineState&) { f.retry_at = at(3600); }},
      {"429 retry-after 7200", {429, 7200, ""}, [](LibState& f, MachineState&) { f.retry_at = at(7200); }},
      {"429", {429, std::nullopt, ""}, [](LibState& f, MachineState&) { f.retry_at = at(3600); }},
      {"503 retry-after 120", {503, 120, ""}, [](LibState& f, MachineState&) { f.retry_at = at(120); }},
      {"503", {503, std::nullopt, ""}, [](LibState& f, MachineState&) { f.retry_at = at(86400); }},
      {"503 retry-after past the year 9999",
       {503, std::numeric_limits<std::uint64_t>::max(), ""},
       [](LibState& f, MachineState&) {
         f.retry_at = UtcTime{kd::kUtcMaxSeconds, 999999999};
       }},
      {"200", {200, std::nullopt, "{}"}, [](LibState& f, MachineState&) { f.retry_at = at(21600); }},
      {"500 retry-after 5", {500, 5, ""}, [](LibState& f, MachineState&) { f.retry_at = at(21600); }},
      {"no response", {}, [](LibState& f, MachineState&) { f.retry_at = at(21600); }},
  };
  for (const Case& c : cases) {
    Pass p;
    p.transport->post_reply = c.reply;
    p.run();
    ASSERT_EQ(p.posts().size(), 1u) << c.name;
    LibState file = p.file;
    MachineState status = p.status;
    c.expect(file, status);
    EXPECT_EQ(p.file_now(), file) << c.name;
    EXPECT_EQ(p.status_now(), status) << c.name;
    EXPECT_EQ(p.state->on(), c.stays_on) << c.name;
  }
}

TEST(TelemetryWorker, WhatHoldsAReportBack) {
  struct Case {
    const char* name;
    std::function<void(Pass&)> change;
    bool sent;
    std::function<void(LibState&)> file_after = [](LibState&) {};  // from the file as placed, when not sent
  };
  const std::vector<Case> cases = {
      {"nothing", [](Pass&) {}, true},
      {"consent declined", [](Pass& p) { p.status.consent = "declined"; }, false},
      {"no device identity", [](Pass& p) { p.world.device.reset(); }, false},
      {"sampled out", [](Pass& p) { p.status.policy->sample = 0; }, false},
      {"counts from 604799 s ago", [](Pass& p) { p.file.counters.since = at(-604799); }, true},
      {"counts from over a week ago", [](Pass& p) { p.file.counters.since = at(-604800); }, false,
       [](LibState& f) { f.counters = Counters{}; }},
      {"sent 3599 s ago", [](Pass& p) { p.file.last_sent_at = at(-3599); }, false},
      {"sent 3600 s ago", [](Pass& p) { p.file.last_sent_at = at(-3600); }, true},
      {"sent in the future", [](Pass& p) { p.file.last_sent_at = at(60); }, false},
      {"no interval, sent now",
       [](Pass& p) {
         p.status.policy->min_interval_seconds = 0;
         p.file.last_sent_at = at(0);
       },
       true},
      {"retry a second ahead", [](Pass& p) { p.file.retry_at = at(1); }, false},
      {"retry now", [](Pass& p) { p.file.retry_at = at(0); }, true},
      {"nothing counted",
       [](Pass& p) {
         p.file.counters = counted(0, 0);
         p.file.counters.entries["ta.compute|ema|"] = entry("ta.compute", "ema", 0);
       },
       false},
      {"only a session", [](Pass& p) { p.file.counters = counted(0, 1); }, true},
      {"first key not Base64", [](Pass& p) { p.status.policy->keys[0].pk = "not base64"; }, false},
      {"first key of 31 bytes",
       [](Pass& p) { p.status.policy->keys[0].pk = kd::base64_encode(kd::Bytes(31, 9)); }, false},
      {"first key of small order",
       [](Pass& p) { p.status.policy->keys[0].pk = kd::base64_encode(kd::Bytes(32, 0)); }, false},
  };
  for (const Case& c : cases) {
    Pass p;
    c.change(p);
    p.run();
    EXPECT_EQ(p.posts().size(), c.sent ? 1u : 0u) << c.name;
    if (!c.sent) {
      LibState file = p.file;
      c.file_after(file);
      EXPECT_EQ(p.file_now(), file) << c.name;
      EXPECT_EQ(p.status_now(), p.status) << c.name;
    }
  }
}

TEST(TelemetryWorker, NothingIsFlushedWhenTheFirstEvaluationIsNotOn) {
  Pass p;
  p.status.consent = "declined";
  p.open();
  fs::remove(p.world.auth() / World::counter_leaf());
  p.state->pending().merge(counted(2, 0, std::nullopt));
  p.run();
  EXPECT_FALSE(p.world.exists(World::counter_leaf()));
  EXPECT_TRUE(p.transport->calls.empty());
}

TEST(TelemetryWorker, AnOptOutWhileThePassRunsStopsTheReport) {
  // The pass looks the device identity up in its two evaluations, then once more for the report:
  // the opt-out comes after both evaluations said on.
  const std::vector<std::pair<const char*, std::function<void(Pass&)>>> cases = {
      {"telemetry_disable() in this process", [](Pass& p) { kd::telemetry::disable_telemetry(*p.state); }},
      {"the marker written by another process",
       [](Pass& p) { kd::test::write_text(p.world.auth() / "telemetry.off", ""); }},
  };
  for (const auto& c : cases) {
    const char* name = c.first;
    const std::function<void(Pass&)>& opt_out = c.second;
    Pass p;
    p.on_device_lookup = [&p, &opt_out](int n) {
      if (n == 3) opt_out(p);
    };
    p.run();
    EXPECT_EQ(p.device_lookups, 3) << name;
    EXPECT_TRUE(p.posts().empty()) << name;
  }
  // Without the opt-out, the same pass sends.
  Pass p;
  p.on_device_lookup = [](int) {};
  p.run();
  EXPECT_EQ(p.device_lookups, 3);
  EXPECT_EQ(p.posts().size(), 1u);
}

// The pass's own writes of the counter file (the dropping of stale counts, the write after the
// service's answer) leave none standing after a "no" of this process or another, made before the
// pass looks for an opt-out under the lock (while the report is in flight, for the answer's write),
// between that look and the rename, or between the rename and its second look. The status file is
// still written after the answer.
TEST(TelemetryWorker, ANoAtAnyMomentOfAPasssCounterWriteLeavesNoCounterFile) {
  enum class Moment { BeforeTheLook, BeforeTheRename, AfterTheRename };
  const std::vector<std::pair<const char*, Moment>> moments = {
      {"before the look", Moment::BeforeTheLook},
      {"before the rename", Moment::BeforeTheRename},
      {"after the rename", Moment::AfterTheRename},
  };
  const std::string counter_leaf = World::counter_leaf();
  for (const bool stale : {true, false}) {
    for (const bool here : {true, false}) {
      for (const auto& [moment_name, moment] : moments) {
        const std::string what = std::string(stale ? "stale counts dropped" : "the answer's write") + ", " +
                                 (here ? "this process's" : "another process's") + " no " + moment_name;
        Pass p;
        if (stale) p.file.counters.since = at(-8 * 86400);
        p.open();
        auto other = kd::telemetry::new_telemetry_state(
            "daviv", "0.2.1", kd::telemetry::embedded_schema_toml(), p.world.environment());
        kd::telemetry::TelemetryState& saying = here ? *p.state : *other;
        int said = 0;
        const auto say_no = [&] {
          ++said;
          kd::telemetry::disable_telemetry(saying);
        };
        if (moment == Moment::BeforeTheLook) {
          // The third look-up of the device identity comes after both evaluations, ahead of the lock.
          if (stale) {
            p.on_device_lookup = [&](int n) {
              if (n == 3) say_no();
            };
          } else {
            p.transport->during_post = say_no;
          }
        }
        {
          const kd::test::AroundRename around(
              counter_leaf, moment == Moment::BeforeTheRename ? std::function<void()>(say_no) : nullptr,
              moment == Moment::AfterTheRename ? std::function<void()>(say_no) : nullptr);
          p.run();
        }
        EXPECT_EQ(said, 1) << what;
        EXPECT_EQ(p.posts().size(), stale ? 0u : 1u) << what;
        EXPECT_TRUE(p.world.exists("telemetry.off")) << what;
        EXPECT_FALSE(p.world.exists(counter_leaf)) << what;
        EXPECT_TRUE(p.world.exists(World::status_leaf())) << what;
      }
    }
  }
}

TEST(TelemetryWorker, CountsAddedWhileTheReportTravelsStay) {
  Pass p;
  // Another process flushes while the request is in flight.
  p.transport->during_post = [&p] {
    LibState f = p.world.counters();
    kd::telemetry::merge_counters(f.counters, counted(3, 2, std::nullopt));
    kd::telemetry::write_counter_file(p.world.home(), "daviv", f);
  };
  p.run();
  ASSERT_EQ(p.posts().size(), 1u);
  LibState expected;
  expected.counters = counted(3, 2);  // the earlier `since` stands
  expected.seq = 5;
  expected.last_sent_at = kd::test::kTestNow;
  EXPECT_EQ(p.file_now(), expected);
}

TEST(TelemetryWorker, AFreshMachineSyncsThenSendsOnce) {
  Pass p;
  const kd::test::PolicySigner signer;
  // No status file yet: the policy is fetched and the consent asked, then the report goes.
  fs::create_directories(p.world.auth());
  p.transport->policy_document = signer.document(
      R"({"telemetry":{"enabled":true,"endpoint":")" + endpoint() + R"(/","keys":[{"kid":"k1","pk":")" +
      p.service.public_base64() + R"("}],"min_interval_seconds":3600}})");
  p.transport->status_reply =
      HttpReply{200, std::nullopt, R"({"consent":"granted","accepting":true,"kid":"k1"})"};
  kd::telemetry::write_counter_file(p.world.home(), "daviv", p.file);
  auto env = p.world.environment();
  env.transport = p.transport;
  env.signing_keys = signer.keys();
  auto state = kd::telemetry::new_telemetry_state("daviv", "0.2.1", kd::telemetry::embedded_schema_toml(),
                                                  std::move(env));
  kd::telemetry::run_worker(*state);
  EXPECT_EQ(p.transport->kinds(), (std::vector<std::string>{"policy", "GET", "POST"}));
  EXPECT_EQ(p.transport->calls[1].url, endpoint() + "/status");
  EXPECT_EQ(p.transport->calls[2].url, endpoint());
  EXPECT_TRUE(p.service.open(p.transport->calls[2].body));
  EXPECT_EQ(p.file_now().seq, 5u);

  // A second pass finds the report too recent and makes no request at all.
  p.transport->calls.clear();
  kd::telemetry::run_worker(*state);
  EXPECT_TRUE(p.transport->calls.empty());
}

TEST(TelemetryWorker, AKeyTheServiceNamesButThePolicyLacksWaitsForTheNextPolicy) {
  Pass p;
  p.status.key_sha256 = std::string(64, 'a');  // asked again
  p.transport->status_reply =
      HttpReply{200, std::nullopt, R"({"consent":"granted","accepting":true,"kid":"k9"})"};
  p.run();
  // policy_at is cleared, so this process's state is policy_off and nothing is sent; the next
  // sync fetches the policy again.
  EXPECT_EQ(p.transport->kinds(), std::vector<std::string>{"GET"});
  EXPECT_EQ(p.status_now().policy_at, std::nullopt);
  EXPECT_EQ(p.status_now().kid, "k9");
  EXPECT_FALSE(p.state->on());
}

// What the interpreter's exit would cut off if the worker were still writing: any temporary file.
std::vector<std::string> temporary_files(const fs::path& auth) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(auth))
    if (e.path().filename().string().starts_with(".kestova-auth-")) found.push_back(e.path().filename());
  return found;
}

TEST(TelemetryWorker, AfterTheSessionEndsThePassWritesNothing) {
  // The session ends (telemetry_finish, at exit) while a request of the pass is in flight.
  {
    Pass p;
    p.status.key_sha256 = std::string(64, 'a');  // the consent is asked again
    p.transport->during_get = [&p] { kd::telemetry::finish_session(*p.state); };
    p.run();
    EXPECT_EQ(p.transport->kinds(), std::vector<std::string>{"GET"});
    EXPECT_EQ(p.status_now(), p.status);  // the answer is not stored
    EXPECT_TRUE(temporary_files(p.world.auth()).empty());
  }
  {
    Pass p;
    p.transport->during_post = [&p] { kd::telemetry::finish_session(*p.state); };
    p.run();
    ASSERT_EQ(p.posts().size(), 1u);
    // The acceptance is not recorded: the counts stay for a later process, under the same number.
    const LibState after = p.file_now();
    EXPECT_EQ(after.seq, 4u);
    EXPECT_EQ(after.last_sent_at, at(-86400));
    EXPECT_EQ(after.counters.entries.at("ta.compute|sma|").n, 5u);
    EXPECT_EQ(p.status_now(), p.status);
    EXPECT_TRUE(temporary_files(p.world.auth()).empty());
  }
}

TEST(TelemetryWorker, TheSessionsEndNeverWaitsForAnotherProcesssLock) {
  Pass p;
  p.status.key_sha256 = std::string(64, 'a');  // the consent is asked again, then stored
  std::atomic<bool> asked{false};
  p.transport->during_get = [&asked] { asked = true; };
  p.open();
  // Another process holds the file lock: the worker, back from its request, waits for it.
  std::optional<kd::telemetry::TelemetryLock> other = kd::telemetry::lock_telemetry_files(p.world.home());
  ASSERT_TRUE(other.has_value());
  std::thread worker([&p] { kd::telemetry::run_worker(*p.state); });
  while (!asked) std::this_thread::yield();
  ASSERT_TRUE(kd::test::comes_to_wait_for_a_file_lock());
  p.state->set_on(false);  // the session's own flush has nothing to write
  // The session ends while the other process still holds the lock.
  kd::telemetry::finish_session(*p.state);
  other.reset();
  worker.join();
  // The worker, its lock had at last, found the session ended and wrote nothing.
  EXPECT_EQ(p.status_now(), p.status);
  EXPECT_TRUE(temporary_files(p.world.auth()).empty());
}

// A process killed while it writes the counter file, as a pool's `with` block ending kills its
// workers: the write's temporary file, a sealed copy of the counts, is left in `auth`. Its name.
std::string left_by_a_killed_write(const World& world) {
  LibState file;
  file.counters = counted(5, 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const kd::test::AroundRename killed(
        World::counter_leaf(), [] { ::kill(::getpid(), SIGKILL); }, nullptr);
    kd::telemetry::write_counter_file(world.home(), "daviv", file);
    ::_exit(0);  // not reached: killed before the rename
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const std::vector<std::string> left = temporary_files(world.auth());
  EXPECT_EQ(left.size(), 1u);
  EXPECT_FALSE(world.exists(World::counter_leaf()));
  return left.empty() ? std::string() : left.front();
}

// Puts the world's clock `ahead` seconds after the real time, and writes a status under which its
// installation is on at that time.
void clock_ahead_of_real_time(World& world, std::int64_t ahead) {
  const UtcTime real = kd::utc_now();
  world.now = UtcTime{real.seconds + ahead, real.nanos};
  MachineState status = world.on_status();
  status.consent_until = kd::add_seconds(world.now, 86400);
  world.write_status(status);
}

// A process whose clock runs ahead of the file system's (a clock set wrong, a state folder stamped
// by another machine's clock, a library that fakes the time) still keeps a temporary file made
// moments ago: a killed write's, or the marker a "no" (which takes no lock) is putting in place,
// whose loss would leave no "no" on disk while the process that said it reports one.
TEST(TelemetryWorker, APassWhoseClockRunsAheadKeepsATemporaryFileJustMade) {
  using Code = kd::telemetry::TelemetryStateCode;
  const std::vector<std::pair<const char*, std::function<void(World&)>>> fresh_files = {
      {"a killed write's",
       [](World& world) {
         const std::string left = left_by_a_killed_write(world);
         ASSERT_FALSE(left.empty());
         kd::telemetry::run_worker(*world.open());
         EXPECT_TRUE(world.exists(left));
       }},
      {"a \"no\"'s marker before its rename",
       [](World& world) {
         auto saying_no = world.open();
         auto sweeping = world.open();
         std::vector<std::string> there;
         {
           const kd::test::AroundRename slowed(
               "telemetry.off",
               [&] {
                 there = temporary_files(world.auth());
                 kd::telemetry::run_worker(*sweeping);
               },
               nullptr);
           kd::telemetry::disable_telemetry(*saying_no);
         }
         EXPECT_EQ(there.size(), 1u);
         EXPECT_TRUE(world.exists("telemetry.off"));
         EXPECT_EQ(kd::telemetry::compute_state(*world.open()), Code::LocalOff);
       }},
  };
  for (const std::int64_t ahead : {2 * 3600, 2 * 86400}) {
    for (const auto& [name, make_and_sweep] : fresh_files) {
      SCOPED_TRACE(std::string(name) + ", clock " + std::to_string(ahead) + " s ahead");
      World world;
      clock_ahead_of_real_time(world, ahead);
      make_and_sweep(world);
    }
  }
}

// On the mounted image (where the world's status is written first, telemetry on), the temporary
// file a killed write left, aged `age` seconds in the file system's own time; empty when either
// failed.
std::string aged_leftover(World& world, kd::test::WholeSecondMount& mount, std::int64_t age) {
  world.write_status(world.on_status());
  const std::string left = left_by_a_killed_write(world);
  if (left.empty()) return left;
  const std::string failed = mount.age(world.auth() / left, age);
  EXPECT_EQ(failed, "");
  return failed.empty() ? left : std::string();
}

// A file is stale by the file system's clock, not the process's: the leftover is aged on a file
// system image, and the world's clock stays years away from the file system's.
TEST(TelemetryWorker, ALaterPassWithTelemetryOnRemovesWhatAKilledWriteLeftOnceItIsStale) {
  using Code = kd::telemetry::TelemetryStateCode;
  constexpr std::int64_t kTwoDays = 2 * 86400;
  struct Case {
    const char* name;
    std::int64_t age;  // of the file by the file system's clock
    std::function<void(World&)> change = [](World&) {};
    Code state = Code::On;  // as the pass leaves it
    bool removed = false;
  };
  const std::vector<Case> cases = {
      {"two days old", kTwoDays, [](World&) {}, Code::On, true},
      {"59 minutes old (a write may be under way)", 3540},
      {"two days old, no policy", kTwoDays,
       [](World& w) {
         MachineState status = kd::telemetry::read_status_file(w.home());
         status.policy.reset();
         w.write_status(status);
       },
       Code::PolicyOff},
      {"two days old, opted out", kTwoDays,
       [](World& w) { kd::test::write_text(w.auth() / "telemetry.off", ""); }, Code::LocalOff},
      {"two days old, KESTOVA_TELEMETRY=0", kTwoDays, [](World& w) { w.vars["KESTOVA_TELEMETRY"] = "0"; },
       Code::EnvOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    kd::test::WholeSecondMount mount(world.home());
    if (const std::string why = mount.ageing_skipped(); !why.empty()) GTEST_SKIP() << why;
    const std::string left = aged_leftover(world, mount, c.age);
    ASSERT_FALSE(left.empty());
    c.change(world);
    const std::vector<std::string> before = kd::test::entries(world.auth());
    // A later process: its handle opens after the write was killed.
    auto state = world.open();
    kd::telemetry::run_worker(*state);
    EXPECT_EQ(kd::telemetry::compute_state(*state), c.state);
    EXPECT_EQ(world.exists(left), !c.removed);
    // Nothing else in `auth` goes.
    for (const std::string& name : before) {
      if (name == left) continue;
      EXPECT_TRUE(world.exists(name)) << name;
    }
  }
}

TEST(TelemetryWorker, APassWhoseSessionEndsWhileItWaitsForTheLockRemovesNothing) {
  World world;
  kd::test::WholeSecondMount mount(world.home());
  if (const std::string why = mount.ageing_skipped(); !why.empty()) GTEST_SKIP() << why;
  const std::string left = aged_leftover(world, mount, 2 * 86400);
  ASSERT_FALSE(left.empty());
  auto state = world.open();
  // Another process holds the file lock: with nothing to flush or store, the pass first waits for it
  // to remove the stale file.
  std::optional<kd::telemetry::TelemetryLock> other = kd::telemetry::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  std::thread worker([&state] { kd::telemetry::run_worker(*state); });
  EXPECT_TRUE(kd::test::comes_to_wait_for_a_file_lock());
  state->set_on(false);  // the session's own flush has nothing to write
  kd::telemetry::finish_session(*state);
  other.reset();
  worker.join();
  EXPECT_TRUE(world.exists(left));
  // The pass of a later process removes it.
  auto later = world.open();
  kd::telemetry::run_worker(*later);
  EXPECT_FALSE(world.exists(left));
}

}  // namespace
