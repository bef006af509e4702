// A cycle that writes a telemetry document back and finds the file there but unreadable (no
// descriptor left, an I/O error, the master key's open failing) writes nothing: the flushes, the
// worker pass's two phases under the lock and the service sync. A file that is missing, damaged or
// sealed under another master key is still replaced. Failures are injected at the system calls of
// the test program (io_fault_hook.hpp).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "io_fault_hook.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/recording.hpp"
#include "telemetry/sync.hpp"
#include "telemetry/worker.hpp"
#include "telemetry_service_util.hpp"
#include "telemetry_test_util.hpp"

namespace {

using kd::telemetry::Counters;
using kd::telemetry::Entry;
using kd::telemetry::HttpReply;
using kd::telemetry::LibState;
using kd::telemetry::MachineState;
using kd::test::at;
using kd::test::FailingFile;
using kd::test::World;
namespace fs = std::filesystem;
namespace tel = kd::telemetry;

const bool kPlain = kd::build::kStoreBuildMode == 2;

Entry entry(std::string op, std::string f, tel::Count n) {
  Entry e;
  e.op = std::move(op);
  e.f = std::move(f);
  e.n = n;
  e.ok = n;
  return e;
}

// What another process left: 500 unsent calls of 40 sessions, report 7 accepted, and the service's
// back-off for a day.
LibState placed_counters(kd::UtcTime since = at(-3600)) {
  LibState file;
  file.counters.since = since;
  file.counters.entries.emplace("ta.compute|sma|", entry("ta.compute", "sma", 500));
  file.counters.sessions.n = 40;
  file.counters.sessions.dur = {40, 0, 0, 0, 0};
  file.seq = 7;
  file.last_sent_at = at(-2 * 86400);
  file.retry_at = at(86400);
  return file;
}

tel::Event call() { return tel::event_feature(tel::new_event("portfolio.call"), "hpr"); }

Counters pending_of(tel::TelemetryState& state) {
  Counters out;
  state.pending().read([&](const Counters& c) { out = c; });
  return out;
}

// How a file of `leaf` fails: its open, its read, or the master key's open right after its own.
struct Failure {
  const char* name;
  FailingFile::Call call;
  int error;
  bool of_the_key;

  void arm(std::optional<FailingFile>& guard, const std::string& leaf) const {
    if (of_the_key) {
      guard.emplace("master.key", call, error, leaf);
    } else {
      guard.emplace(leaf, call, error);
    }
  }
};
const std::vector<Failure> kFailures = {
    {"no descriptor to open the file", FailingFile::Call::Open, EMFILE, false},
    {"an I/O error reading the file", FailingFile::Call::Read, EIO, false},
    {"no descriptor to open the master key", FailingFile::Call::Open, EMFILE, true},
};
// Plain files have no key.
bool applies(const Failure& failure) { return !(kPlain && failure.of_the_key); }

// A process that is on has made two calls, not flushed yet, beside the counts another process left
// in the counter file.
struct TwoCalls {
  static constexpr bool kAnsweredBefore = true;  // the consent question was answered before it began
  World world;
  std::shared_ptr<tel::TelemetryState> state;
  LibState placed = placed_counters();

  explicit TwoCalls(bool answered_before = false) {
    world.write_status(world.on_status());
    if (answered_before) tel::mark_asked(*world.open());
    state = world.open();
    tel::write_counter_file(world.home(), "daviv", placed);
    tel::count_event(*state, call());
    tel::count_event(*state, call());
  }
};

// A process makes two calls; each flush finds the counter file unreadable and leaves it as it is.
// The counts of a computing call's flush and of the worker's stay in memory and a later flush writes
// them; the exit's took them before its wait and drops them.
TEST(TelemetryReadFailures, AFlushThatCannotReadTheCounterFileWritesNothing) {
  for (const Failure& failure : kFailures) {
    if (!applies(failure)) continue;
    for (const auto& [flush_name, flush] : kd::test::every_flush()) {
      const std::string what = std::string(flush_name) + " flush, " + failure.name;
      const bool at_exit = std::string_view(flush_name) == "the exit's";
      TwoCalls process;
      auto& [world, state, placed] = process;
      ASSERT_TRUE(state->on()) << what;
      {
        std::optional<FailingFile> guard;
        failure.arm(guard, World::counter_leaf());
        flush(*state);
        EXPECT_GT(guard->failures(), 0) << what;
      }
      EXPECT_EQ(world.counters(), placed) << what;
      if (at_exit) {
        EXPECT_EQ(pending_of(*state), Counters{}) << what;
        continue;
      }
      const Counters kept = pending_of(*state);
      EXPECT_EQ(kept.entries.size(), 1u) << what;
      if (kept.entries.size() != 1u) continue;
      EXPECT_EQ(kept.entries.begin()->second.n, 2u) << what;
      // Readable again: the next flush adds the two calls to what was there.
      flush(*state);
      LibState expected = placed;
      expected.counters.entries.emplace("portfolio.call|hpr|", entry("portfolio.call", "hpr", 2));
      EXPECT_EQ(world.counters(), expected) << what;
    }
  }
}

// A flush that cannot look at the answer mark (`telemetry.asked`, which tells whether the consent
// question was answered anew since the counts began) cannot tell whether its counts may be written:
// it writes nothing and keeps them with the mark they began at, so the next flush that can look
// writes them all, and the one after that still counts from there. The exit's flush looks first,
// before it takes the counts.
TEST(TelemetryReadFailures, AFlushThatCannotLookAtTheAnswerMarkLosesNothing) {
  struct Look {
    const char* name;
    const char* leaf;
    const char* after;  // only the first open after one of this leaf fails (none: every open)
  };
  const std::vector<Look> looks = {
      {"no descriptor to open auth after the counter file", "auth", "counter file"},
      {"no descriptor to hold the marker", "telemetry.asked", nullptr},
      {"an I/O error looking at the marker", "telemetry.asked", nullptr},
  };
  for (const Look& look : looks) {
    for (const auto& [flush_name, flush] : kd::test::every_flush()) {
      const bool at_exit = std::string_view(flush_name) == "the exit's";
      // The exit's flush opens the counter file only after its looks.
      if (at_exit && look.after != nullptr) continue;
      const std::string what = std::string(flush_name) + " flush, " + look.name;
      TwoCalls process(TwoCalls::kAnsweredBefore);
      auto& [world, state, placed] = process;
      ASSERT_TRUE(state->on()) << what;
      {
        const int error = std::string_view(look.name).find("I/O") != std::string_view::npos ? EIO : EMFILE;
        FailingFile guard(look.leaf, FailingFile::Call::Open, error,
                          look.after != nullptr ? World::counter_leaf() : std::string());
        flush(*state);
        EXPECT_GT(guard.failures(), 0) << what;
      }
      EXPECT_EQ(world.counters(), placed) << what;
      EXPECT_EQ(pending_of(*state).entries.size(), 1u) << what;
      // The mark can be looked at again: a computing call's flush writes the two calls, and a call
      // after it is written by the next flush (its counts are not taken for older than the mark).
      tel::flush_counters(*state);
      LibState expected = placed;
      expected.counters.entries.emplace("portfolio.call|hpr|", entry("portfolio.call", "hpr", 2));
      if (at_exit) {  // and the session the exit counted
        expected.counters.sessions.n += 1;
        expected.counters.sessions.dur[0] += 1;
      }
      EXPECT_EQ(world.counters(), expected) << what;
      tel::count_event(*state, call());
      tel::flush_counters(*state);
      expected.counters.entries.at("portfolio.call|hpr|") = entry("portfolio.call", "hpr", 3);
      EXPECT_EQ(world.counters(), expected) << what;
    }
  }
}

// A counter file that is missing, damaged or sealed under another master key holds nothing to keep:
// every flush writes its counts in its place.
TEST(TelemetryReadFailures, AFlushReplacesACounterFileWithNothingToKeep) {
  const std::vector<std::pair<const char*, std::function<void(World&)>>> contents = {
      {"missing", [](World& w) { fs::remove(w.auth() / World::counter_leaf()); }},
      {"damaged",
       [](World& w) {
         const fs::path file = w.auth() / World::counter_leaf();
         kd::Bytes bytes = kd::test::read_bytes(file);
         bytes.front() ^= 0x5a;  // no longer JSON when plain, no longer opens when sealed
         bytes.back() ^= 1;
         kd::test::write_bytes(file, bytes);
       }},
      {"sealed under another master key",
       [](World& w) {
         const kd::test::TempDir elsewhere;
         tel::write_counter_file(elsewhere.path(), "daviv", placed_counters());
         fs::copy_file(elsewhere.path() / "auth" / World::counter_leaf(), w.auth() / World::counter_leaf(),
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const auto& [content_name, make] : contents) {
    if (kPlain && std::string_view(content_name) == "sealed under another master key") continue;
    for (const auto& [flush_name, flush] : kd::test::every_flush()) {
      const std::string what = std::string(flush_name) + " flush, a counter file " + content_name;
      const bool at_exit = std::string_view(flush_name) == "the exit's";
      World world;
      world.write_status(world.on_status());
      auto state = world.open();
      tel::write_counter_file(world.home(), "daviv", placed_counters());
      make(world);
      ASSERT_EQ(world.counters(), LibState{}) << what;
      tel::count_event(*state, call());
      tel::count_event(*state, call());
      flush(*state);
      LibState expected;
      expected.counters.since = kd::test::kTestNow;
      expected.counters.entries.emplace("portfolio.call|hpr|", entry("portfolio.call", "hpr", 2));
      if (at_exit) expected.counters.sessions = tel::Sessions{1, {1, 0, 0, 0, 0}};
      EXPECT_EQ(world.counters(), expected) << what;
      EXPECT_EQ(pending_of(*state), Counters{}) << what;
    }
  }
}

// An installation that is on, with a policy sealing for the stand-in service and counts to send.
struct Pass {
  World world;
  std::shared_ptr<kd::test::FakeTransport> transport = std::make_shared<kd::test::FakeTransport>();
  kd::test::CollectionKey service;
  std::shared_ptr<tel::TelemetryState> state;
  MachineState status;

  explicit Pass(const LibState& file) {
    status = world.on_status();
    status.kid = "k1";
    status.policy->keys = {{"k1", service.public_base64()}};
    status.policy->min_interval_seconds = 3600;
    world.write_status(status);
    tel::write_counter_file(world.home(), "daviv", file);
    transport->post_reply = HttpReply{202, std::nullopt, ""};
    auto env = world.environment();
    env.transport = transport;
    state = tel::new_telemetry_state("daviv", "0.2.1", tel::embedded_schema_toml(), std::move(env));
  }
  std::size_t posts() const {
    std::size_t n = 0;
    for (const auto& c : transport->calls) n += c.what == "POST" ? 1 : 0;
    return n;
  }
};

// The worker pass: its flush and the snapshot (with the dropping of counts over a week old) while the
// counter file cannot be read, and the answer's record while the counter or the status file cannot
// be read. Neither file changes.
TEST(TelemetryReadFailures, AWorkerPassThatCannotReadAFileWritesNothing) {
  for (const Failure& failure : kFailures) {
    if (!applies(failure)) continue;
    // Stale counts, and two calls of this process in memory; the counter file fails throughout.
    {
      const std::string what = std::string("flush and snapshot, ") + failure.name;
      const LibState stale = placed_counters(at(-8 * 86400));
      Pass p(stale);
      tel::count_event(*p.state, call());
      tel::count_event(*p.state, call());
      {
        std::optional<FailingFile> guard;
        failure.arm(guard, World::counter_leaf());
        tel::run_worker(*p.state);
        EXPECT_GT(guard->failures(), 0) << what;
      }
      EXPECT_EQ(p.posts(), 0u) << what;
      EXPECT_EQ(p.world.counters(), stale) << what;
      EXPECT_EQ(tel::read_status_file(p.world.home()), p.status) << what;
      EXPECT_EQ(pending_of(*p.state).entries.size(), 1u) << what;
    }
    // The report is accepted (or refused for the consent); meanwhile another process's cycle put
    // `placed` in place, and from then on one of the files fails. A refusal unrecorded still stops
    // this process's counting.
    struct AnswerCase {
      bool status_fails;
      std::uint16_t answer;
    };
    for (const AnswerCase& c : std::vector<AnswerCase>{{false, 202}, {true, 202}, {false, 403}, {true, 403}}) {
      const bool status_fails = c.status_fails;
      const std::uint16_t answer = c.answer;
      const std::string what = std::string("the answer ") + std::to_string(answer) + ", the " +
                               (status_fails ? "status" : "counter") + " file: " + failure.name;
      LibState sendable = placed_counters();
      sendable.retry_at = at(-60);
      Pass p(sendable);
      p.transport->post_reply = HttpReply{answer, std::nullopt, ""};
      const LibState placed = placed_counters();
      std::optional<FailingFile> guard;
      p.transport->during_post = [&] {
        tel::write_counter_file(p.world.home(), "daviv", placed);
        failure.arm(guard, status_fails ? World::status_leaf() : World::counter_leaf());
      };
      tel::run_worker(*p.state);
      ASSERT_EQ(p.posts(), 1u) << what;
      ASSERT_TRUE(guard.has_value()) << what;
      EXPECT_GT(guard->failures(), 0) << what;
      guard.reset();
      EXPECT_EQ(p.world.counters(), placed) << what;
      EXPECT_EQ(tel::read_status_file(p.world.home()), p.status) << what;
      EXPECT_EQ(p.state->on(), answer == 202) << what;
    }
  }
}

// The sync's write of a new answer, when the status file fails after the first read (that read only
// decides what to ask): the file keeps its policy and its answer. Readable, the same sync stores it.
TEST(TelemetryReadFailures, ASyncThatCannotReadTheStatusFileWritesNothing) {
  for (const Failure& failure : kFailures) {
    if (!applies(failure)) continue;
    World world;
    MachineState placed = world.on_status();
    placed.key_sha256 = std::string(64, 'a');  // another key's answer: asked again
    world.write_status(placed);
    auto transport = std::make_shared<kd::test::FakeTransport>();
    transport->status_reply = HttpReply{200, std::nullopt, R"({"consent":"declined","accepting":true})"};
    auto env = world.environment();
    env.transport = transport;
    auto state = tel::new_telemetry_state("daviv", "0.2.1", tel::embedded_schema_toml(), std::move(env));
    std::optional<FailingFile> guard;
    transport->during_get = [&] { failure.arm(guard, World::status_leaf()); };
    tel::sync_with_server(*state, false);
    ASSERT_TRUE(guard.has_value()) << failure.name;
    EXPECT_GT(guard->failures(), 0) << failure.name;
    guard.reset();
    EXPECT_EQ(transport->kinds(), std::vector<std::string>{"GET"}) << failure.name;
    EXPECT_EQ(tel::read_status_file(world.home()), placed) << failure.name;

    transport->during_get = nullptr;
    tel::sync_with_server(*state, false);
    MachineState stored = tel::read_status_file(world.home());
    EXPECT_EQ(stored.consent, "declined") << failure.name;
    EXPECT_EQ(stored.policy, placed.policy) << failure.name;
  }
}

}  // namespace
