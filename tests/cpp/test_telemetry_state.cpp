// The telemetry state: the environment opt-out, the evaluation of the ten-valued state with its
// boundaries (on a substitute clock, key and device), the registries, the fork rules, and the order
// of its locks.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telemetry/consent.hpp"
#include "telemetry/recording.hpp"
#include "telemetry_test_util.hpp"

namespace {

using kd::telemetry::MachineState;
using kd::telemetry::TelemetryStateCode;
using kd::test::at;
using kd::test::World;
using Code = TelemetryStateCode;

TEST(TelemetryState, EnvironmentOptOut) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    bool off;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"KESTOVA_TELEMETRY", " Off \t"}}, true},
      {{{"KESTOVA_TELEMETRY", "0"}}, true},
      {{{"KESTOVA_TELEMETRY", "FALSE"}}, true},
      {{{"KESTOVA_TELEMETRY", "no"}}, true},
      {{{"KESTOVA_TELEMETRY", "yes"}}, false},
      {{{"KESTOVA_TELEMETRY", ""}}, false},
      {{{"KESTOVA_TELEMETRY", "2"}}, false},
      {{{"CI", "true"}}, true},
      {{{"CI", " 1 "}}, true},
      {{{"CI", "yes"}}, false},
      {{{"CI", "true"}, {"KESTOVA_TELEMETRY", "1"}}, false},
      {{{"CI", "true"}, {"KESTOVA_TELEMETRY", " 1"}}, false},  // trimmed first
      {{{"CI", "true"}, {"KESTOVA_TELEMETRY", "yes"}}, true},
      {{{"DO_NOT_TRACK", "1"}}, true},
      {{{"DO_NOT_TRACK", "TRUE"}}, true},
      {{{"DO_NOT_TRACK", "1"}, {"KESTOVA_TELEMETRY", "1"}}, true},
      {{{"DO_NOT_TRACK", "yes"}}, false},
      // Unicode white space is trimmed too (a no-break space around the word).
      {{{"KESTOVA_TELEMETRY", "\xC2\xA0off\xC2\xA0"}}, true},
  };
  for (const Case& c : cases) {
    World world;
    world.vars = c.vars;
    const auto env = world.environment();
    std::string shown;
    for (const auto& [k, v] : c.vars) shown += k + "='" + v + "' ";
    EXPECT_EQ(kd::telemetry::environment_opt_out(env), c.off) << shown;
  }
}

TEST(TelemetryState, ReadEnvTrimsAndLowerCasesAsciiOnly) {
  World world;
  world.vars = {{"KESTOVA_TELEMETRY", "  TrUe\n"}, {"CI", "\xC3\x89T\xC3\x89"}};
  const auto env = world.environment();
  EXPECT_EQ(kd::telemetry::read_env(env, "KESTOVA_TELEMETRY"), "true");
  EXPECT_EQ(kd::telemetry::read_env(env, "CI"), "\xC3\x89t\xC3\x89");  // É stays
  EXPECT_EQ(kd::telemetry::read_env(env, "DO_NOT_TRACK"), std::nullopt);
}

// Each case changes a status under which the installation is on, or the world, and names the
// state that follows. The clock stands at kTestNow.
struct StateCase {
  const char* name;
  std::function<void(World&, MachineState&)> change;
  Code expected;
};

const std::vector<StateCase>& state_cases() {
  static const std::vector<StateCase> cases = {
      {"on", [](World&, MachineState&) {}, Code::On},
      {"environment opt-out", [](World& w, MachineState&) { w.vars["DO_NOT_TRACK"] = "1"; }, Code::EnvOff},
      {"CI with KESTOVA_TELEMETRY 1",
       [](World& w, MachineState&) {
         w.vars["CI"] = "true";
         w.vars["KESTOVA_TELEMETRY"] = "1";
       },
       Code::On},
      {"no key", [](World& w, MachineState&) { w.key.reset(); }, Code::NoKey},
      {"invalid_key for this key", [](World&, MachineState& s) { s.consent = "invalid_key"; }, Code::NoKey},
      {"invalid_key for another key",
       [](World&, MachineState& s) {
         s.consent = "invalid_key";
         s.key_sha256 = std::string(64, '0');
       },
       Code::Pending},
      {"no policy", [](World&, MachineState& s) { s.policy.reset(); }, Code::PolicyOff},
      {"no policy time", [](World&, MachineState& s) { s.policy_at.reset(); }, Code::PolicyOff},
      {"policy 86399 s old", [](World&, MachineState& s) { s.policy_at = at(-86399); }, Code::On},
      {"policy 86399.9 s old",
       [](World&, MachineState& s) {
         s.policy_at = kd::UtcTime{at(-86400).seconds, 100000000};
       },
       Code::On},
      {"policy 86400 s old", [](World&, MachineState& s) { s.policy_at = at(-86400); }, Code::PolicyOff},
      {"policy an hour ahead", [](World&, MachineState& s) { s.policy_at = at(3600); }, Code::On},
      {"policy disabled", [](World&, MachineState& s) { s.policy->enabled = false; }, Code::PolicyOff},
      {"policy without keys", [](World&, MachineState& s) { s.policy->keys.clear(); }, Code::PolicyOff},
      {"policy switches this library off", [](World&, MachineState& s) { s.policy->libs["daviv"] = false; },
       Code::PolicyOff},
      {"policy switches another library off",
       [](World&, MachineState& s) { s.policy->libs["other"] = false; }, Code::On},
      {"endpoint outside the collection base",
       [](World&, MachineState& s) { s.policy->endpoint = "https://elsewhere.example/v1"; }, Code::PolicyOff},
      {"no device identity", [](World& w, MachineState&) { w.device.reset(); }, Code::PolicyOff},
      {"sample 0", [](World&, MachineState& s) { s.policy->sample = 0; }, Code::SampledOut},
      {"sample negative", [](World&, MachineState& s) { s.policy->sample = -1; }, Code::SampledOut},
      {"sample 2.5", [](World&, MachineState& s) { s.policy->sample = 2.5; }, Code::On},
      {"sampled out and another key",
       [](World&, MachineState& s) {
         s.policy->sample = 0;
         s.key_sha256 = std::string(64, '0');
       },
       Code::SampledOut},
      {"answer of another key", [](World&, MachineState& s) { s.key_sha256 = std::string(64, 'a'); },
       Code::Pending},
      {"key changed", [](World& w, MachineState&) { w.key = "kx_another_key"; }, Code::Pending},
      {"no answer time", [](World&, MachineState& s) { s.consent_until.reset(); }, Code::Pending},
      {"answer valid until now", [](World&, MachineState& s) { s.consent_until = at(0); }, Code::Pending},
      {"answer valid one second more", [](World&, MachineState& s) { s.consent_until = at(1); }, Code::On},
      {"no answer", [](World&, MachineState& s) { s.consent.reset(); }, Code::ConsentUnset},
      {"unset", [](World&, MachineState& s) { s.consent = "unset"; }, Code::ConsentUnset},
      {"another word", [](World&, MachineState& s) { s.consent = "Granted"; }, Code::ConsentUnset},
      {"declined", [](World&, MachineState& s) { s.consent = "declined"; }, Code::ConsentDeclined},
      {"unavailable", [](World&, MachineState& s) { s.consent = "unavailable"; }, Code::ServerUnavailable},
      {"granted, not accepting", [](World&, MachineState& s) { s.accepting = false; },
       Code::ServerUnavailable},
  };
  return cases;
}

TEST(TelemetryState, ComputeStateFirstRuleWins) {
  for (const StateCase& c : state_cases()) {
    World world;
    MachineState status = world.on_status();
    c.change(world, status);
    world.write_status(status);
    auto state = world.open();
    EXPECT_EQ(kd::telemetry::compute_state(*state), c.expected) << c.name;
    EXPECT_EQ(state->on(), c.expected == Code::On) << c.name;
  }
}

TEST(TelemetryState, MissingOrDamagedStatusFileIsPolicyOff) {
  World world;
  auto state = world.open();
  EXPECT_EQ(kd::telemetry::compute_state(*state), Code::PolicyOff);
  world.write_status(world.on_status());
  ASSERT_EQ(kd::telemetry::compute_state(*state), Code::On);
  // A damaged file reads as the empty status.
  const auto file = world.auth() / World::status_leaf();
  auto bytes = kd::test::read_bytes(file);
  bytes.back() ^= 1;
  kd::test::write_bytes(file, bytes);
  EXPECT_EQ(kd::telemetry::compute_state(*state), Code::PolicyOff);
  EXPECT_FALSE(state->on());
}

TEST(TelemetryState, SampleBoundaryIsStrict) {
  World world;
  const std::string tid = kd::telemetry::pseudonymous_id(kd::test::kTestDevice);
  const auto digest = kd::crypto::sha256(kd::as_bytes(tid));
  std::uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  const double bucket = static_cast<double>(head % 10000);
  kd::telemetry::TelemetryPolicy policy;
  policy.sample = (bucket + 0.5) / 10000;
  EXPECT_TRUE(kd::telemetry::sampled_in(policy, tid));
  policy.sample = (bucket - 0.5) / 10000;
  EXPECT_FALSE(kd::telemetry::sampled_in(policy, tid));
  policy.sample = 1;
  EXPECT_TRUE(kd::telemetry::sampled_in(policy, tid));
  // Not finite: nobody (a status file cannot even hold these; it writes them as null).
  for (double sample : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    policy.sample = sample;
    EXPECT_FALSE(kd::telemetry::sampled_in(policy, tid)) << sample;
  }
}

TEST(TelemetryState, PseudonymousIdIsHmacOfTheLabel) {
  const std::string tid = kd::telemetry::pseudonymous_id("kxdev_0123");
  ASSERT_EQ(tid.size(), 32u);
  const auto tag = kd::crypto::hmac_sha256(kd::as_bytes(std::string_view("kxdev_0123")),
                                           kd::as_bytes(kd::build::kTelemetryLabel));
  EXPECT_EQ(tid, kd::hex_lower(kd::ByteView(tag.data(), 16)));
  EXPECT_NE(tid, kd::telemetry::pseudonymous_id("kxdev_0124"));
}

TEST(TelemetryState, SchemaThatDoesNotLoadOrNamesAnotherLibraryIsEnvOff) {
  const std::string other_lib =
      std::string(kd::telemetry::embedded_schema_toml())
          .replace(std::string(kd::telemetry::embedded_schema_toml()).find("lib = \"daviv\""), 13,
                   "lib = \"other\"");
  for (const std::string& schema : {other_lib, std::string("lib = ")}) {
    World world;
    world.write_status(world.on_status());
    auto state = world.open(schema);
    EXPECT_EQ(state->catalog(), nullptr);
    EXPECT_EQ(kd::telemetry::compute_state(*state), Code::EnvOff);
    EXPECT_EQ(kd::telemetry::compute_state(*state), Code::EnvOff);
  }
}

TEST(TelemetryState, OptOutMarkerDropsEveryCounterFileOnEveryEvaluation) {
  World world;
  world.write_status(world.on_status());
  auto state = world.open();
  ASSERT_TRUE(state->on());
  kd::telemetry::LibState counts;
  counts.counters.sessions.n = 1;
  kd::telemetry::write_counter_file(world.home(), "daviv", counts);
  kd::telemetry::write_counter_file(world.home(), "other", counts);
  kd::test::write_text(world.auth() / "telemetry.off", "");

  EXPECT_EQ(kd::telemetry::compute_state(*state), Code::LocalOff);
  EXPECT_FALSE(state->on());
  EXPECT_EQ(world.counters("daviv"), kd::telemetry::LibState{});
  EXPECT_EQ(world.counters("other"), kd::telemetry::LibState{});
  EXPECT_TRUE(world.exists(World::status_leaf()));

  // A file written after the opt-out goes at the next evaluation.
  kd::telemetry::write_counter_file(world.home(), "daviv", counts);
  EXPECT_EQ(kd::telemetry::compute_state(*state), Code::LocalOff);
  EXPECT_EQ(world.counters("daviv"), kd::telemetry::LibState{});
}

// The counter files go from the `auth` folder that was opened and checked, even when its path
// names another folder by then (a link swapped in meanwhile): root must never delete them from a
// folder it was not given.
TEST(TelemetryState, CounterFilesAreDroppedFromTheOpenedAuthFolderOnly) {
  kd::test::TempDir tmp;
  kd::telemetry::LibState counts;
  counts.counters.sessions.n = 1;
  const std::filesystem::path home = tmp / "state";
  const std::filesystem::path other = tmp / "other";
  for (const auto& folder : {home, other}) {
    kd::telemetry::write_counter_file(folder, "daviv", counts);
    kd::telemetry::write_counter_file(folder, "other", counts);
  }
  const auto dirs = kd::store::open_auth_dir(home);
  ASSERT_TRUE(dirs);
  std::filesystem::rename(home, tmp / "moved");
  std::filesystem::create_directory_symlink(other, home);

  kd::telemetry::drop_counter_files(dirs->auth_fd.get());
  EXPECT_EQ(kd::test::entries(tmp / "moved" / "auth"), std::vector<std::string>{"master.key"});
  EXPECT_EQ(kd::telemetry::read_counter_file(other, "daviv"), counts);
  EXPECT_EQ(kd::telemetry::read_counter_file(other, "other"), counts);

  // A second pass over the same descriptor lists the folder from its start again.
  kd::telemetry::write_counter_file(tmp / "moved", "daviv", counts);
  kd::telemetry::drop_counter_files(dirs->auth_fd.get());
  EXPECT_EQ(kd::test::entries(tmp / "moved" / "auth"), std::vector<std::string>{"master.key"});
}

TEST(TelemetryState, OpeningEvaluatesOnceAndStartsOffOrOn) {
  World off_world;
  EXPECT_FALSE(off_world.open()->on());
  World on_world;
  on_world.write_status(on_world.on_status());
  auto state = on_world.open();
  EXPECT_TRUE(state->on());
  // The world changes; `on` follows only at the next evaluation.
  on_world.key.reset();
  EXPECT_TRUE(state->on());
  EXPECT_EQ(kd::telemetry::compute_state(*state), Code::NoKey);
  EXPECT_FALSE(state->on());
}

TEST(TelemetryState, RegistriesKeepOrderWithoutDoublesAndRefuseAfterAFailure) {
  World world;
  auto state = world.open();
  static constexpr std::string_view kMore[] = {"wma", "sma", "wma"};
  kd::telemetry::register_feature_names(*state, "ta", kMore);
  const std::uint64_t version = state->feature_names().version();
  state->feature_names().read([&](const kd::telemetry::Registries& r, std::uint64_t read_version) {
    EXPECT_EQ(std::vector<std::string>(r.at("ta").begin(), r.at("ta").end()),
              (std::vector<std::string>{"ema", "rsi", "sma", "wma"}));
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(read_version, version);
  });
  // Every registration gives the names a version they never had.
  kd::telemetry::register_feature_names(*state, "ta", kMore);
  EXPECT_GT(state->feature_names().version(), version);
  EXPECT_THROW(state->feature_names().read(
                   [](const kd::telemetry::Registries&, std::uint64_t) { throw std::bad_alloc(); }),
               std::bad_alloc);
  static constexpr std::string_view kLate[] = {"late"};
  kd::telemetry::register_feature_names(*state, "late", kLate);  // dropped silently
  EXPECT_FALSE(state->feature_names().read([](const kd::telemetry::Registries&, std::uint64_t) {}));
}

TEST(TelemetryState, StateNames) {
  const std::vector<std::string_view> names = {
      "env_off",          "local_off",          "no_key",  "policy_off", "sampled_out", "consent_unset",
      "consent_declined", "server_unavailable", "pending", "on"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(kd::telemetry::state_name(static_cast<Code>(i)), names[i]);
}

// ---- After a fork ----

// Runs body in a child process; the child's exit status (0 when body returns true).
int in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TelemetryState, ChildOfAForkGetsFreshLocksAndLeavesTheCountsToTheParent) {
  World world;
  world.write_status(world.on_status());
  auto state = world.open();
  kd::telemetry::count_event(*state,
                             kd::telemetry::event_feature(kd::telemetry::new_event("ta.compute"), "sma"));
  state->pending().read([](const kd::telemetry::Counters& c) { ASSERT_EQ(c.entries.size(), 1u); });

  // Another thread holds the context lock at the fork.
  std::mutex gate;
  gate.lock();
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    state->read_context([&](const kd::telemetry::Context&) {
      holding = true;
      std::lock_guard<std::mutex> wait(gate);
    });
  });
  while (!holding) std::this_thread::yield();

  const int child = in_child([&] {
    kd::telemetry::reset_after_fork(*state);
    bool ok = true;
    // The context lock would never come back: the member is left alone, without a hang.
    kd::telemetry::set_context(*state, "lang", "vi");
    ok = ok && !state->read_context([](const kd::telemetry::Context&) {});
    // The counts in memory are the parent's.
    state->pending().read([&](const kd::telemetry::Counters& c) { ok = ok && c.entries.empty(); });
    // Counting goes on in the child, also of the event this thread counted before the fork: it
    // lands in the child's own counts.
    kd::telemetry::count_event(*state,
                               kd::telemetry::event_feature(kd::telemetry::new_event("ta.compute"), "sma"));
    state->pending().read([&](const kd::telemetry::Counters& c) {
      ok = ok && c.entries.size() == 1 && c.entries.begin()->second.n == 1;
    });
    return ok;
  });
  gate.unlock();
  holder.join();
  EXPECT_EQ(child, 0);
  // The parent still has its count, and its context lock works.
  state->pending().read([](const kd::telemetry::Counters& c) { EXPECT_EQ(c.entries.size(), 1u); });
  EXPECT_TRUE(state->read_context([](const kd::telemetry::Context&) {}));
}

// The worker's hold on the files, as the child finds it: let go of by a worker that has ended, or
// held at the fork by a worker that is still at work. Either way the child takes it at once.
TEST(TelemetryState, ChildOfAForkTakesTheWorkersHoldOnTheFiles) {
  using kd::telemetry::WorkerFiles;
  World world;
  world.write_status(world.on_status());
  auto state = world.open();
  const auto child_takes_the_hold = [&] {
    return in_child([&] {
      ::alarm(10);  // a hold that never comes back ends the child instead of the test
      kd::telemetry::reset_after_fork(*state);
      WorkerFiles::Hold files(state->worker_files());
      return !files.ended();
    });
  };

  {
    SCOPED_TRACE("let go of by a worker that has ended");
    // The fork follows the worker's end as the interpreter's follows the library's worker: seen
    // from outside (its task gone), with nothing that orders the two threads, so the child must
    // not write over the lock the worker let go of. Only afterwards is the test ordered after the
    // worker, for its own clean-up.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    std::thread([&files = state->worker_files(), &tid, &ended] {
      tid.store(::gettid(), std::memory_order_relaxed);
      { WorkerFiles::Hold hold(files); }
      ended.store(true, std::memory_order_release);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto task_gone = [&] {
      const pid_t id = tid.load(std::memory_order_relaxed);
      return id != 0 && ::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) != 0;
    };
    while (!task_gone()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never ended";
      std::this_thread::yield();
    }
    EXPECT_EQ(child_takes_the_hold(), 0);
    (void)ended.load(std::memory_order_acquire);
  }
  {
    SCOPED_TRACE("held at the fork");
    std::mutex gate;
    gate.lock();
    std::atomic<bool> holding{false};
    std::thread worker([&] {
      WorkerFiles::Hold files(state->worker_files());
      holding = true;
      std::lock_guard<std::mutex> wait(gate);
    });
    while (!holding) std::this_thread::yield();
    EXPECT_EQ(child_takes_the_hold(), 0);
    gate.unlock();
    worker.join();
  }
}

TEST(TelemetryState, ChildOfAForkLetsGoOfTheFileLockItInherited) {
  World world;
  std::optional<kd::telemetry::TelemetryLock> held = kd::telemetry::lock_telemetry_files(world.home());
  ASSERT_TRUE(held.has_value());
  // The child lives on after the parent lets go; only a child that dropped its copy frees the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    kd::telemetry::release_lock_inherited_by_fork();
    char c = 'x';
    (void)::write(ready[1], &c, 1);
    ::sleep(30);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  held.reset();
  const int fd = ::open((world.auth() / "telemetry.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the child still holds the lock";
  ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// ---- The order of the locks ----

// Where the order is checked (the sanitizer and debug builds), a thread that would take a lock of a
// handle out of the order of telemetry/locks.hpp ends the process, naming the locks, at once and
// not only when another thread happens to hold the lock it waits for.
TEST(TelemetryLocks, TakingOneOutOfOrderEndsTheProcess) {
  if (!kd::telemetry::lock_order::kChecked) {
    GTEST_SKIP() << "the lock order is checked only in the sanitizer and debug builds (tools/sanitize.sh)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  World world;
  world.write_status(world.on_status());
  auto state = world.open();
  const kd::telemetry::Event sma =
      kd::telemetry::event_feature(kd::telemetry::new_event("ta.compute"), "sma");
  using kd::telemetry::Context;
  using kd::telemetry::Counters;
  using kd::telemetry::WorkerFiles;
  const std::vector<std::pair<const char*, std::function<void()>>> broken = {
      {"a member inside another",
       [&] { state->read_context([&](const Context&) { state->pending().read([](const Counters&) {}); }); }},
      {"counting inside a member",
       [&] { state->read_context([&](const Context&) { kd::telemetry::count_event(*state, sma); }); }},
      {"trying the file lock inside a member",
       [&] {
         state->pending().read([&](const Counters&) {
           WorkerFiles::Hold files(state->worker_files());
           (void)kd::telemetry::lock_telemetry_files(world.home(), &files);
         });
       }},
      {"the file lock holding the worker's files",
       [&] {
         WorkerFiles::Hold files(state->worker_files());
         (void)kd::telemetry::lock_telemetry_files(world.home());
       }},
      {"the session's flush holding the worker's files",
       [&] {
         WorkerFiles::Hold files(state->worker_files());
         kd::telemetry::finish_session(*state);
       }},
      {"a computing call's flush, which only tries the file lock, inside a member",
       [&] { state->read_context([&](const Context&) { kd::telemetry::flush_counters(*state); }); }},
      {"the worker's files twice",
       [&] {
         WorkerFiles::Hold files(state->worker_files());
         state->worker_files().close();
       }},
  };
  for (const auto& [name, take] : broken) EXPECT_DEATH(take(), "telemetry lock order broken") << name;

  // In order: the worker's files, a member, the file lock tried with the files let go of for a
  // wait, a member again; then the session's end.
  kd::telemetry::count_event(*state, sma);
  {
    WorkerFiles::Hold files(state->worker_files());
    kd::telemetry::flush_counters(*state, files);
  }
  kd::telemetry::finish_session(*state);
  EXPECT_EQ(world.counters().counters.entries.at("ta.compute|sma|").n, 1u);
}

}  // namespace
