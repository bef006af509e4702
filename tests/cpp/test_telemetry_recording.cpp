// Recording: normalisation of events against this module's schema, the counts in memory, the
// 30-second flush, the session at exit, failed members, threads; and the consent operations with
// their marker files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "rename_hook.hpp"
#include "store/identity.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/recording.hpp"
#include "telemetry/worker.hpp"
#include "telemetry_test_util.hpp"
#include "whole_second_mount.hpp"

namespace {

using namespace std::chrono_literals;
using kd::telemetry::Counters;
using kd::telemetry::Entry;
using kd::telemetry::Event;
using kd::telemetry::OutcomeError;
using kd::telemetry::OutcomeNamed;
using kd::test::OnWorld;
using kd::test::World;
namespace tel = kd::telemetry;

Event event(const std::string& op, const std::string& feature = "",
            std::vector<std::pair<std::string, std::string>> dims = {}) {
  Event e = tel::event_feature(tel::new_event(op), feature);
  for (auto& [k, v] : dims) e = tel::event_dim(std::move(e), k, v);
  return e;
}

Event failed(Event e, const std::string& code) {
  return tel::event_outcome(std::move(e), OutcomeError{code});
}
Event named(Event e, const std::string& outcome) {
  return tel::event_outcome(std::move(e), OutcomeNamed{outcome});
}

Counters pending_of(tel::TelemetryState& state) {
  Counters out;
  state.pending().read([&](const Counters& c) { out = c; });
  return out;
}

// One event recorded alone: the key it lands under and its outcome counts.
struct RecordCase {
  const char* name;
  Event event;
  std::string key;
  kd::telemetry::OutcomeCounts out;  // empty: the event counts as ok
};

TEST(TelemetryRecording, EventsAreNormalisedAgainstTheSchema) {
  const std::string code64 = "DAVIV_" + std::string(58, 'X');
  const std::vector<RecordCase> cases = {
      {"registered feature",
       event("ta.compute", "sma", {{"params", "default"}}),
       "ta.compute|sma|params=default",
       {}},
      {"feature outside the registry",
       event("ta.compute", "foo", {{"params", "default"}}),
       "ta.compute|other|params=default",
       {}},
      {"feature that is not plain",
       event("ta.compute", "s ma", {{"params", "custom"}}),
       "ta.compute|other|params=custom",
       {}},
      {"undeclared dimension dropped",
       event("ta.compute", "ema", {{"params", "custom"}, {"template", "DN"}}),
       "ta.compute|ema|params=custom",
       {}},
      {"value outside the set",
       event("ta.compute", "ema", {{"params", "weird"}}),
       "ta.compute|ema|params=other",
       {}},
      {"second pair of a name stands",
       event("ta.compute", "ema", {{"params", "custom"}, {"params", "default"}}),
       "ta.compute|ema|params=default",
       {}},
      {"no features: feature dropped",
       event("fa.compute", "RT_ROE", {{"template", "DN"}}),
       "fa.compute||template=DN",
       {}},
      {"template outside the set",
       event("fa.compute", "", {{"template", "BANK "}}),
       "fa.compute||template=other",
       {}},
      {"no dimensions", event("risk.compute", "sharpe_ratio"), "risk.compute|sharpe_ratio|", {}},
      {"portfolio function", event("portfolio.call", "hpr"), "portfolio.call|hpr|", {}},
      {"engine error code",
       failed(event("risk.compute", "sharpe_ratio"), "DAVIV_INPUT_DATA"),
       "risk.compute|sharpe_ratio|",
       {{"DAVIV_INPUT_DATA", 1}}},
      {"code without the prefix",
       failed(event("portfolio.call", "hpr"), "KESTOVA_X"),
       "portfolio.call|hpr|",
       {{"other_error", 1}}},
      {"code with a lowercase letter",
       failed(event("portfolio.call", "hpr"), "DAVIV_Input"),
       "portfolio.call|hpr|",
       {{"other_error", 1}}},
      {"code of 64 characters",
       failed(event("portfolio.call", "hpr"), code64),
       "portfolio.call|hpr|",
       {{code64, 1}}},
      {"code of 65 characters",
       failed(event("portfolio.call", "hpr"), code64 + "X"),
       "portfolio.call|hpr|",
       {{"other_error", 1}}},
      {"empty code", failed(event("portfolio.call", "hpr"), ""), "portfolio.call|hpr|", {{"other_error", 1}}},
      {"named outcome declared",
       named(event("ta.compute", "sma", {{"params", "default"}}), "insufficient_data"),
       "ta.compute|sma|params=default",
       {{"insufficient_data", 1}}},
      {"named outcome not declared",
       named(event("risk.compute", "sharpe_ratio"), "insufficient_data"),
       "risk.compute|sharpe_ratio|",
       {{"other", 1}}},
  };
  for (const RecordCase& c : cases) {
    OnWorld world;
    auto state = world.open();
    EXPECT_FALSE(tel::count_event(*state, c.event)) << c.name;  // no flush within 30 s of opening
    const Counters pending = pending_of(*state);
    ASSERT_EQ(pending.entries.size(), 1u) << c.name;
    const auto& [key, entry] = *pending.entries.begin();
    EXPECT_EQ(key, c.key) << c.name;
    EXPECT_EQ(tel::entry_key(entry.op, entry.f, entry.d), key) << c.name;
    EXPECT_EQ(entry.op, c.event.op) << c.name;
    EXPECT_EQ(entry.n, 1u) << c.name;
    EXPECT_EQ(entry.ok, c.out.empty() ? 1u : 0u) << c.name;
    EXPECT_EQ(entry.out, c.out) << c.name;
    // Neither duration nor size given: both lists stay empty.
    EXPECT_TRUE(entry.dur.empty() && entry.size.empty()) << c.name;
  }
}

TEST(TelemetryRecording, CountsAddUpPerEntryWithBuckets) {
  OnWorld world;
  auto state = world.open();
  Event fast = event("ta.compute", "sma", {{"params", "default"}});
  fast.duration = 3ms;
  fast.size = 100;
  Event slow = fast;
  slow.duration = 20ms;
  slow.size = 101;
  Event error = failed(fast, "DAVIV_INPUT_DATA");
  for (const Event* e : {&fast, &fast, &slow, &error, &error}) tel::count_event(*state, *e);

  const Counters pending = pending_of(*state);
  ASSERT_EQ(pending.entries.size(), 1u);
  Entry expected;
  expected.op = "ta.compute";
  expected.f = "sma";
  expected.d = {{"params", "default"}};
  expected.n = 5;
  expected.ok = 3;
  expected.out = {{"DAVIV_INPUT_DATA", 2}};
  expected.dur = {4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.size = {0, 4, 1, 0, 0, 0};
  EXPECT_EQ(pending.entries.at("ta.compute|sma|params=default"), expected);
  EXPECT_FALSE(pending.since.has_value());
}

TEST(TelemetryRecording, NothingIsCountedWhenOffOrUnknown) {
  World off_world;  // no status: policy_off
  auto off = off_world.open();
  EXPECT_FALSE(tel::count_event(*off, event("ta.compute", "sma")));
  EXPECT_TRUE(pending_of(*off).entries.empty());

  OnWorld world;
  auto state = world.open();
  EXPECT_FALSE(tel::count_event(*state, event("ta.other", "sma")));
  EXPECT_FALSE(tel::count_event(*state, event("", "")));
  EXPECT_TRUE(pending_of(*state).entries.empty());
}

TEST(TelemetryRecording, NewKeysPastFourHundredAreLostOthersStillCount) {
  OnWorld world;
  auto state = world.open();
  Counters full;
  for (int i = 0; i < 400; ++i) {
    Entry e;
    e.op = "x.y";
    e.n = 1;
    full.entries.emplace("x.y|" + std::to_string(i) + "|", e);
  }
  state->pending().merge(full);
  tel::count_event(*state, event("risk.compute", "sharpe_ratio"));
  tel::count_event(*state, event("x.y", ""));  // not in the schema either way
  Counters pending = pending_of(*state);
  EXPECT_EQ(pending.entries.size(), 400u);
  EXPECT_FALSE(pending.entries.contains("risk.compute|sharpe_ratio|"));

  // The counts leave (a flush takes them); with room, the key once lost counts again.
  ASSERT_TRUE(state->pending().take().has_value());
  full.entries.erase(full.entries.begin());
  Entry e;
  e.op = "risk.compute";
  e.f = "sharpe_ratio";
  e.n = 1;
  e.ok = 1;
  full.entries.emplace("risk.compute|sharpe_ratio|", e);
  state->pending().merge(full);
  tel::count_event(*state, event("risk.compute", "sharpe_ratio"));
  pending = pending_of(*state);
  EXPECT_EQ(pending.entries.at("risk.compute|sharpe_ratio|").n, 2u);
}

// A thread remembers where it found an event's entry. However the counts leave memory, the next
// event like it lands in an entry of the counts as they are now; and one handle's entry is never
// taken for another's.
TEST(TelemetryRecording, AnEventsEntryIsFoundAfreshOnceTheCountsLeft) {
  OnWorld world;
  auto state = world.open();
  const Event e = event("risk.compute", "sharpe_ratio");
  const auto count_of = [](tel::TelemetryState& s) {
    const Counters c = pending_of(s);
    const auto it = c.entries.find("risk.compute|sharpe_ratio|");
    return it == c.entries.end() ? tel::Count{0} : it->second.n;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> leaving = {
      {"a flush", [&] { tel::flush_counters(*state); }},
      {"the counts taken", [&] { (void)state->pending().take(); }},
      {"an opt-out",
       [&] {
         tel::disable_telemetry(*state);
         state->set_on(true);
       }},
  };
  for (const auto& [name, leave] : leaving) {
    tel::count_event(*state, e);
    tel::count_event(*state, e);
    EXPECT_EQ(count_of(*state), 2u) << name;
    leave();
    EXPECT_EQ(count_of(*state), 0u) << name;
    tel::count_event(*state, e);
    EXPECT_EQ(count_of(*state), 1u) << name;
    (void)state->pending().take();
  }

  OnWorld other_world;
  auto other = other_world.open();
  tel::count_event(*state, e);
  tel::count_event(*other, e);
  tel::count_event(*state, e);
  EXPECT_EQ(count_of(*state), 2u);
  EXPECT_EQ(count_of(*other), 1u);
}

TEST(TelemetryRecording, FlushIsDueThirtySecondsAfterTheLastOne) {
  OnWorld world;
  auto state = world.open();
  const auto set_last = [&](tel::MonoClock::duration ago) {
    state->set_last_flush(tel::MonoClock::now() - ago);
  };
  const Event e = event("risk.compute", "sharpe_ratio");
  set_last(29900ms);
  EXPECT_FALSE(tel::count_event(*state, e));
  set_last(30s);
  EXPECT_TRUE(tel::count_event(*state, e));
  // A last flush in the future (the clock never goes back, a test can) is not due.
  set_last(-5s);
  EXPECT_FALSE(tel::count_event(*state, e));

  // record_counts flushes when due: the counts leave memory for the file, which gets its `since`.
  set_last(31s);
  tel::record_counts(*state, e);
  EXPECT_TRUE(pending_of(*state).entries.empty());
  const tel::LibState file = world.counters();
  EXPECT_EQ(file.counters.since, kd::test::kTestNow);
  EXPECT_EQ(file.counters.entries.at("risk.compute|sharpe_ratio|").n, 4u);
  // The flush set the time, so the next event is not due.
  EXPECT_FALSE(tel::count_event(*state, e));
}

TEST(TelemetryRecording, FlushMergesIntoTheFileKeepingItsOtherMembers) {
  OnWorld world;
  auto state = world.open();
  tel::LibState before;
  before.counters.since = kd::test::at(-3600);
  Entry e;
  e.op = "risk.compute";
  e.f = "sharpe_ratio";
  e.n = 2;
  e.ok = 2;
  before.counters.entries.emplace("risk.compute|sharpe_ratio|", e);
  before.seq = 7;
  before.last_sent_at = kd::test::at(-7200);
  before.retry_at = kd::test::at(60);
  tel::write_counter_file(world.home(), "daviv", before);

  tel::count_event(*state, event("risk.compute", "sharpe_ratio"));
  tel::count_event(*state, event("portfolio.call", "hpr"));
  tel::flush_counters(*state);

  tel::LibState after = world.counters();
  EXPECT_EQ(after.counters.since, before.counters.since);
  EXPECT_EQ(after.counters.entries.at("risk.compute|sharpe_ratio|").n, 3u);
  EXPECT_EQ(after.counters.entries.at("portfolio.call|hpr|").n, 1u);
  EXPECT_EQ(after.seq, 7u);
  EXPECT_EQ(after.last_sent_at, before.last_sent_at);
  EXPECT_EQ(after.retry_at, before.retry_at);

  // Nothing in memory: nothing written.
  tel::write_counter_file(world.home(), "daviv", before);
  tel::flush_counters(*state);
  EXPECT_EQ(world.counters(), before);
}

TEST(TelemetryRecording, FlushWhileOffDropsTheCounts) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  state->set_on(false);
  tel::flush_counters(*state);
  EXPECT_TRUE(pending_of(*state).entries.empty());
  EXPECT_EQ(world.counters(), tel::LibState{});
}

TEST(TelemetryRecording, FinishSessionCountsOneSessionOnlyWhileOn) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  tel::finish_session(*state);
  tel::LibState file = world.counters();
  EXPECT_EQ(file.counters.sessions, (tel::Sessions{1, {1, 0, 0, 0, 0}}));
  EXPECT_EQ(file.counters.since, kd::test::kTestNow);
  EXPECT_EQ(file.counters.entries.size(), 1u);

  // A process is one session however often its end is called (telemetry_finish() by hand, then the
  // exit hook): a second end writes the counts made since, and no second session.
  tel::count_event(*state, event("portfolio.call", "hpr"));
  tel::finish_session(*state);
  file = world.counters();
  EXPECT_EQ(file.counters.sessions, (tel::Sessions{1, {1, 0, 0, 0, 0}}));
  EXPECT_EQ(file.counters.entries.at("portfolio.call|hpr|").n, 2u);

  // A session of two hours falls in the fourth bucket.
  auto longer = world.open();
  longer->set_session_start(tel::MonoClock::now() - 2h);
  tel::finish_session(*longer);
  EXPECT_EQ(world.counters().counters.sessions, (tel::Sessions{2, {1, 0, 0, 1, 0}}));

  // Off: no session, the counts in memory discarded, the file untouched.
  const tel::LibState kept = world.counters();
  auto off = world.open();
  tel::count_event(*off, event("portfolio.call", "hpr"));
  off->set_on(false);
  tel::finish_session(*off);
  EXPECT_EQ(world.counters(), kept);
  EXPECT_TRUE(pending_of(*off).entries.empty());
  // Its session is still to be counted once it is on again.
  off->set_on(true);
  tel::finish_session(*off);
  EXPECT_EQ(world.counters().counters.sessions.n, 3u);
}

// A process is one session, counted once it is written: an end whose flush drops its counts (an
// answer given elsewhere since they began, the file lock given up on) leaves the session to the
// next end, the exit hook after a telemetry_finish() called by hand.
TEST(TelemetryRecording, ASessionAnEndDroppedIsCountedByTheNextEnd) {
  struct Case {
    const char* name;
    std::function<void(World&, tel::TelemetryState&)> first_end;
  };
  const std::vector<Case> cases = {
      {"a no and a yes elsewhere",
       [](World& world, tel::TelemetryState& state) {
         auto answering = world.open();
         tel::disable_telemetry(*answering);
         tel::enable_telemetry(*answering);
         tel::finish_session(state);
       }},
      {"the lock given up on",
       [](World& world, tel::TelemetryState& state) {
         const std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
         ASSERT_TRUE(other.has_value());
         tel::finish_session(state);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnWorld world;
    tel::enable_telemetry(*world.open());  // the question was answered before
    auto state = world.open();
    for (int i = 0; i < 3; ++i) tel::count_event(*state, event("portfolio.call", "hpr"));
    c.first_end(world, *state);
    EXPECT_EQ(world.counters().counters.sessions.n, 0u);
    ASSERT_TRUE(state->on());
    for (int i = 0; i < 2; ++i) tel::count_event(*state, event("portfolio.call", "hpr"));
    tel::finish_session(*state);
    tel::LibState file = world.counters();
    EXPECT_EQ(file.counters.sessions, (tel::Sessions{1, {1, 0, 0, 0, 0}}));
    EXPECT_EQ(file.counters.entries.at("portfolio.call|hpr|").n, 2u);
    // Written once, it is never counted again.
    tel::finish_session(*state);
    EXPECT_EQ(world.counters().counters.sessions.n, 1u);
  }
}

// A forked child is a process of its own: its session runs from the fork, not from its parent's
// start.
TEST(TelemetryRecording, AForkedChildsSessionRunsFromTheFork) {
  OnWorld world;
  auto state = world.open();
  state->set_session_start(tel::MonoClock::now() - 62s);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tel::reset_after_fork(*state);
    tel::finish_session(*state);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(world.counters().counters.sessions, (tel::Sessions{1, {1, 0, 0, 0, 0}}));
  // The parent's own session still runs from its start.
  tel::finish_session(*state);
  EXPECT_EQ(world.counters().counters.sessions, (tel::Sessions{2, {1, 1, 0, 0, 0}}));
}

// How long `call` took while another holder kept the file lock throughout (a lock on a description
// of its own excludes this process's as another process's would).
std::chrono::steady_clock::duration waited_beside_another_holder(const World& world,
                                                                 const std::function<void()>& call) {
  const std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  EXPECT_TRUE(other.has_value());
  const auto started = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - started;
}

// One stopped process holding the file lock must not freeze the exit of every other one.
TEST(TelemetryRecording, TheSessionsFlushGivesUpOnAHolderThatChangesNothingAndDropsItsCounts) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  const auto waited = waited_beside_another_holder(world, [&] { tel::finish_session(*state); });
  EXPECT_GE(waited, tel::kFinishLockWait);
  EXPECT_LT(waited, tel::kFinishLockWait + 30s);  // bounded, however busy the machine
  // Never written without the lock; gone from memory too.
  EXPECT_EQ(world.counters(), tel::LibState{});
  EXPECT_TRUE(pending_of(*state).entries.empty());

  // A lock let go within the wait: the counts are written.
  auto next = world.open();
  tel::count_event(*next, event("portfolio.call", "hpr"));
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  std::thread holder([&other] {
    std::this_thread::sleep_for(300ms);
    other.reset();
  });
  tel::finish_session(*next);
  holder.join();
  const tel::LibState file = world.counters();
  EXPECT_EQ(file.counters.entries.at("portfolio.call|hpr|").n, 1u);
  EXPECT_EQ(file.counters.sessions.n, 1u);
}

TEST(TelemetryRecording, FailedMembersAreSkippedSilently) {
  OnWorld world;
  auto state = world.open();
  EXPECT_THROW(state->pending().read([](const Counters&) { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_FALSE(tel::count_event(*state, event("portfolio.call", "hpr")));
  tel::finish_session(*state);  // no session, no flush: nothing to take
  EXPECT_EQ(world.counters(), tel::LibState{});
  // disable_telemetry clears `on` although the counts cannot be dropped.
  tel::disable_telemetry(*state);
  EXPECT_FALSE(state->on());

  OnWorld other;
  auto registries_failed = other.open();
  EXPECT_THROW(registries_failed->feature_names().read(
                   [](const tel::Registries&, std::uint64_t) { throw std::bad_alloc(); }),
               std::bad_alloc);
  tel::count_event(*registries_failed, event("portfolio.call", "hpr"));
  EXPECT_TRUE(pending_of(*registries_failed).entries.empty());
}

TEST(TelemetryRecording, EightThreadsRecordingAndFlushingLoseNoCount) {
  OnWorld world;
  auto state = world.open();
  constexpr int kThreads = 8;
  constexpr int kEvents = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Event e = event("ta.compute", t % 2 == 0 ? "sma" : "ema", {{"params", "default"}});
      e.duration = 1ms;
      for (int i = 0; i < kEvents; ++i) {
        tel::count_event(*state, e);
        if (i % 500 == 0) tel::flush_counters(*state);  // flushes race with the counting
      }
    });
  }
  for (auto& th : threads) th.join();
  tel::finish_session(*state);
  const tel::LibState file = world.counters();
  const auto& entries = file.counters.entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("ta.compute|sma|params=default").n, kThreads / 2 * kEvents);
  EXPECT_EQ(entries.at("ta.compute|ema|params=default").n, kThreads / 2 * kEvents);
  EXPECT_EQ(entries.at("ta.compute|ema|params=default").dur[0], kThreads / 2 * kEvents);
  EXPECT_EQ(file.counters.sessions.n, 1u);
}

// A flush that finds nothing to write takes nothing out: an event another thread counts the moment
// after the flush looked is kept for the next flush, not dropped with the nothing it found.
TEST(TelemetryRecording, AFlushThatFindsNothingLeavesWhatIsCountedMeanwhile) {
  OnWorld world;
  auto state = world.open();
  constexpr int kEvents = 200;
  std::atomic<bool> counting{true};
  std::thread flusher([&] {
    while (counting.load()) tel::flush_counters(*state);
  });
  const Event e = event("ta.compute", "sma");
  for (int i = 0; i < kEvents; ++i) {
    tel::count_event(*state, e);
    std::this_thread::sleep_for(1ms);  // time for the flusher to write, and to find nothing again
  }
  counting = false;
  flusher.join();
  tel::finish_session(*state);
  EXPECT_EQ(world.counters().counters.entries.at("ta.compute|sma|").n, kEvents);
}

TEST(TelemetryRecording, WorkerFlushesWhenOnAndEnds) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  const long uses = state.use_count();
  ASSERT_TRUE(tel::start_worker(state));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The pass ends by letting go of its reference.
  while (state.use_count() != uses && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state.use_count(), uses);
  EXPECT_EQ(world.counters().counters.entries.at("portfolio.call|hpr|").n, 1u);
  EXPECT_EQ(tel::worker_thread_name("daviv"), "kestova-telemet");
  EXPECT_EQ(tel::worker_thread_name("x"), "kestova-telemet");

  // Off at its first evaluation: the counts stay in memory.
  World off_world;
  auto off = off_world.open();
  off->set_on(true);  // counted while on...
  tel::count_event(*off, event("portfolio.call", "hpr"));
  ASSERT_TRUE(tel::start_worker(off));
  while (off.use_count() != uses && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(off->on());  // ...but the pass found it off
  EXPECT_EQ(pending_of(*off).entries.size(), 1u);
  EXPECT_EQ(off_world.counters(), tel::LibState{});
}

// A holder that works on the files all along (a queue of other processes' cycles, each of which
// replaces one of the telemetry's documents) is waited for past kFinishLockWait: only a holder that
// changes none of them for that long is given up on.
TEST(TelemetryRecording, TheSessionsFlushWaitsThroughHoldersThatWorkOnTheFiles) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  const auto held_for = tel::kFinishLockWait + 2s;
  std::thread holder([&] {
    const auto until = std::chrono::steady_clock::now() + held_for;
    for (std::uint64_t i = 1; std::chrono::steady_clock::now() < until; ++i) {
      // What another library's cycle does: its counter file replaced.
      tel::LibState theirs;
      theirs.seq = i;
      tel::write_counter_file(world.home(), "other", theirs);
      std::this_thread::sleep_for(500ms);
    }
    other.reset();
  });
  const auto started = std::chrono::steady_clock::now();
  tel::finish_session(*state);
  const auto waited = std::chrono::steady_clock::now() - started;
  holder.join();
  EXPECT_GE(waited, held_for - 1s);
  const tel::LibState file = world.counters();
  ASSERT_EQ(file.counters.entries.count("portfolio.call|hpr|"), 1u);
  EXPECT_EQ(file.counters.sessions.n, 1u);
}

// Processes that only read (a poller of the status, whose device id comes from its file) change
// none of the telemetry's files: the exit gives up on a stopped holder while they go on.
TEST(TelemetryRecording, TheSessionsFlushIsNotHeldUpByProcessesThatOnlyRead) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  ASSERT_TRUE(kd::store::resolve_device_id(world.home()).ok());  // the file exists
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  const auto polled_for = tel::kFinishLockWait + 8s;
  // Another process's handle on the same folder.
  auto reader = tel::new_telemetry_state("daviv", "0.2.1", tel::embedded_schema_toml(), world.environment());
  std::thread poller([&] {
    const auto until = std::chrono::steady_clock::now() + polled_for;
    while (std::chrono::steady_clock::now() < until) {
      (void)kd::store::resolve_device_id(world.home());
      (void)tel::status_snapshot(*reader);
      std::this_thread::sleep_for(1s);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  tel::finish_session(*state);
  const auto waited = std::chrono::steady_clock::now() - started;
  poller.join();
  EXPECT_GE(waited, tel::kFinishLockWait);
  EXPECT_LT(waited, polled_for - 2s);
  EXPECT_EQ(world.counters(), tel::LibState{});  // given up on: dropped, never written without the lock
}

// However busy the holders keep the files, a wait within a total limit ends there.
TEST(TelemetryRecording, TheBoundedWaitEndsAtItsTotalLimit) {
  OnWorld world;
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      tel::LibState theirs;
      theirs.seq = i;
      tel::write_counter_file(world.home(), "other", theirs);
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const tel::BoundedLock bounded = tel::lock_telemetry_files_within(world.home(), 2s, 3s);
  const auto waited = std::chrono::steady_clock::now() - started;
  stop = true;
  holder.join();
  EXPECT_TRUE(bounded.timed_out);
  EXPECT_FALSE(bounded.lock.has_value());
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 3s + 10s);
  // The exit's own limits: the idle one within the total one.
  EXPECT_LT(tel::kFinishLockWait, tel::kFinishLockTotalWait);
}

// The flush of a computing call never waits for the file lock: with another holder, the counts stay
// in memory for a later flush.
TEST(TelemetryRecording, AComputingCallsFlushNeverWaitsForTheFileLock) {
  OnWorld world;
  auto state = world.open();
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  tel::count_event(*state, event("portfolio.call", "hpr"));
  state->set_last_flush(tel::MonoClock::now() - 31s);
  auto call =
      std::async(std::launch::async, [&] { tel::record_counts(*state, event("portfolio.call", "hpr")); });
  const bool returned = call.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the call waited for the other holder";
  if (!returned) {
    other.reset();  // lets the call end
    call.wait();
    return;
  }
  EXPECT_EQ(pending_of(*state).entries.at("portfolio.call|hpr|").n, 2u);
  EXPECT_EQ(world.counters(), tel::LibState{});
  // Not due again for another interval, and written once the lock is free.
  EXPECT_FALSE(tel::count_event(*state, event("portfolio.call", "hpr")));
  other.reset();
  tel::finish_session(*state);
  const tel::LibState file = world.counters();
  EXPECT_EQ(file.counters.entries.at("portfolio.call|hpr|").n, 3u);
  EXPECT_EQ(file.counters.sessions.n, 1u);
}

// An opt-out taken elsewhere (the marker written by another process, or the environment changed) is
// found by every flush once it holds the file lock: nothing is written, the counts in memory go,
// and counting stops.
TEST(TelemetryRecording, EveryFlushFindsAnOptOutTakenElsewhere) {
  const std::vector<std::pair<const char*, std::function<void(World&)>>> opt_outs = {
      {"marker", [](World& w) { kd::test::write_text(w.auth() / "telemetry.off", ""); }},
      {"environment", [](World& w) { w.vars["KESTOVA_TELEMETRY"] = "off"; }},
  };
  const auto& flushes = kd::test::every_flush();
  for (const auto& [opt_out_name, opt_out] : opt_outs) {
    for (const auto& [flush_name, flush] : flushes) {
      OnWorld world;
      auto state = world.open();
      ASSERT_TRUE(state->on());
      tel::count_event(*state, event("portfolio.call", "hpr"));
      opt_out(world);
      flush(*state);
      EXPECT_FALSE(world.exists(World::counter_leaf())) << opt_out_name << ", " << flush_name;
      EXPECT_TRUE(pending_of(*state).entries.empty()) << opt_out_name << ", " << flush_name;
      EXPECT_FALSE(state->on()) << opt_out_name << ", " << flush_name;
      tel::count_event(*state, event("portfolio.call", "hpr"));
      EXPECT_TRUE(pending_of(*state).entries.empty()) << opt_out_name << ", " << flush_name;
    }
  }
}

// Says a "no" on a thread of its own, then (when given) whatever follows it there, and tells whether
// the "no" answered within a few seconds (it must never wait for the file lock, which a writer may
// hold meanwhile); the thread is joined by done.get().
struct NoSaid {
  std::promise<void> said;
  std::future<void> done;
  bool answered = false;
  NoSaid(std::function<void()> no, std::function<void()> then) {
    std::future<void> said_future = said.get_future();
    done = std::async(std::launch::async, [this, no = std::move(no), then = std::move(then)] {
      no();
      said.set_value();
      if (then) then();
    });
    answered = said_future.wait_for(5s) == std::future_status::ready;
  }
};

// A "no" at any moment of a write of the counter file leaves no counter file once the write and the
// "no" are both done: before the writer looks for an opt-out, between that look and the rename
// (while its temporary file sits in `auth`), between the rename and its second look, and after it.
// The "no" is this process's or another's (a second handle on the same folder), and it is answered
// while the writer holds the file lock. Taken back at once by a "yes", it still leaves none of the
// counts from before it: the "yes" comes into force once the write is done.
TEST(TelemetryRecording, ANoAtAnyMomentOfAFlushLeavesNoCounterFile) {
  enum class Moment { BeforeTheFlush, BeforeTheRename, AfterTheRename, AfterTheFlush };
  const std::vector<std::pair<const char*, Moment>> moments = {
      {"before the flush", Moment::BeforeTheFlush},
      {"before the rename", Moment::BeforeTheRename},
      {"after the rename", Moment::AfterTheRename},
      {"after the flush", Moment::AfterTheFlush},
  };
  const auto& flushes = kd::test::every_flush();
  for (const bool here : {true, false}) {
    for (const bool taken_back : {false, true}) {
      for (const auto& [moment_name, moment] : moments) {
        // Counts in memory of a process that is not writing when a "no" comes and goes are its own
        // affair: only writes under way are the case here.
        if (taken_back && moment == Moment::BeforeTheFlush) continue;
        for (const auto& [flush_name, flush] : flushes) {
          const std::string what = std::string(here ? "this process's" : "another process's") + " no " +
                                   (taken_back ? "taken back at once " : "") + moment_name + ", " +
                                   flush_name + " flush";
          OnWorld world;
          auto state = world.open();
          auto other = world.open();
          ASSERT_TRUE(state->on());
          // Counts already on file, and more in memory.
          tel::LibState placed;
          placed.counters.sessions.n = 3;
          tel::write_counter_file(world.home(), "daviv", placed);
          tel::count_event(*state, event("portfolio.call", "hpr"));
          tel::TelemetryState& saying = here ? *state : *other;
          std::optional<NoSaid> no;
          const auto say_no = [&] {
            no.emplace(
                [&saying] { tel::disable_telemetry(saying); },
                taken_back ? std::function<void()>([&saying] { tel::enable_telemetry(saying); }) : nullptr);
          };
          {
            const kd::test::AroundRename around(
                World::counter_leaf(),
                moment == Moment::BeforeTheRename ? std::function<void()>(say_no) : nullptr,
                moment == Moment::AfterTheRename ? std::function<void()>(say_no) : nullptr);
            if (moment == Moment::BeforeTheFlush) say_no();
            flush(*state);
            if (moment == Moment::AfterTheFlush) say_no();
          }
          ASSERT_TRUE(no.has_value()) << what;
          EXPECT_TRUE(no->answered) << what;
          no->done.get();
          EXPECT_EQ(world.exists("telemetry.off"), !taken_back) << what;
          EXPECT_FALSE(world.exists(World::counter_leaf())) << what;
          // Nothing of it comes back with a "yes".
          tel::enable_telemetry(saying);
          const tel::TelemetryStatus status = tel::status_snapshot(*state);
          EXPECT_EQ(status.state, tel::TelemetryStateCode::On) << what;
          EXPECT_FALSE(status.pending) << what;
        }
      }
    }
  }
}

// The worker waits for another holder of the file lock without its hold on its files, and takes the
// counts out of memory only once it has the lock: a session that ends meanwhile flushes them itself.
TEST(TelemetryRecording, TheWorkersFlushTakesTheCountsOnlyOnceItHoldsTheLock) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  std::thread worker([&state] {
    tel::WorkerFiles::Hold files(state->worker_files());
    tel::flush_counters(*state, files);
  });
  ASSERT_TRUE(kd::test::comes_to_wait_for_a_file_lock());
  EXPECT_EQ(pending_of(*state).entries.size(), 1u);
  {
    // What the session's end does once its own flush is done: the worker's files are free to take.
    state->worker_files().close();
  }
  other.reset();
  worker.join();
  // The worker found the session ended and left the counts alone.
  EXPECT_EQ(pending_of(*state).entries.size(), 1u);
  EXPECT_EQ(world.counters(), tel::LibState{});
}

// ---- Consent, opt-out and status ----

TEST(TelemetryConsent, MarkersFollowEnableAndDisable) {
  World world;  // neither marker, no auth folder at all
  auto state = world.open();
  EXPECT_TRUE(tel::consent_needed(*state));
  EXPECT_FALSE(std::filesystem::exists(world.auth()));

  tel::enable_telemetry(*state);
  EXPECT_EQ(kd::test::entries(world.auth()), (std::vector<std::string>{"telemetry.asked"}));
  EXPECT_EQ(kd::test::mode_of(world.auth()), 0700u);
  EXPECT_FALSE(tel::consent_needed(*state));

  tel::LibState counted;
  counted.seq = 1;
  tel::write_counter_file(world.home(), "daviv", counted);
  tel::write_counter_file(world.home(), "other", counted);
  world.write_status(world.on_status());
  tel::disable_telemetry(*state);
  std::vector<std::string> left = kd::test::entries(world.auth());
  std::erase(left, "master.key");
  EXPECT_EQ(left, (std::vector<std::string>{World::status_leaf(), "telemetry.asked", "telemetry.off"}));
  EXPECT_FALSE(tel::consent_needed(*state));
  const tel::TelemetryStatus status = tel::status_snapshot(*state);
  EXPECT_EQ(status, (tel::TelemetryStatus{"daviv", tel::TelemetryStateCode::LocalOff, false, std::nullopt}));

  // Enable again: the opt-out goes, the question stays settled, the state is evaluated again.
  tel::enable_telemetry(*state);
  EXPECT_FALSE(world.exists("telemetry.off"));
  EXPECT_TRUE(world.exists("telemetry.asked"));
  EXPECT_TRUE(state->on());
}

TEST(TelemetryConsent, DisableDropsCountsInMemoryAndStopsCounting) {
  OnWorld world;
  auto state = world.open();
  tel::count_event(*state, event("portfolio.call", "hpr"));
  tel::disable_telemetry(*state);
  EXPECT_FALSE(state->on());
  EXPECT_TRUE(pending_of(*state).entries.empty());
  tel::count_event(*state, event("portfolio.call", "hpr"));
  EXPECT_TRUE(pending_of(*state).entries.empty());
}

TEST(TelemetryConsent, ConsentNeededWhenTheEnvironmentDoesNotDecide) {
  struct Case {
    const char* var;
    const char* value;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"KESTOVA_TELEMETRY", "TRUE", false},
      {"KESTOVA_TELEMETRY", " yes ", false},
      {"KESTOVA_TELEMETRY", "on", false},
      {"KESTOVA_TELEMETRY", "1", false},
      {"KESTOVA_TELEMETRY", "0", false},
      {"KESTOVA_TELEMETRY", "maybe", true},
      {"CI", "true", false},
      {"DO_NOT_TRACK", "1", false},
      {"CI", "0", true},
  };
  for (const Case& c : cases) {
    World world;
    world.vars[c.var] = c.value;
    EXPECT_EQ(tel::consent_needed(*world.open()), c.needed) << c.var << "=" << c.value;
  }
  World world;
  kd::test::write_text(world.auth() / "telemetry.off", "");
  EXPECT_FALSE(tel::consent_needed(*world.open()));
  World schemaless;
  EXPECT_FALSE(tel::consent_needed(*schemaless.open("lib = 1")));
}

TEST(TelemetryConsent, MarkersAreNeverWrittenThroughLinks) {
  World world;
  std::filesystem::create_directories(world.auth());
  const auto outside = world.dir / "outside";
  kd::test::write_text(outside, "keep");
  std::filesystem::create_symlink(outside, world.auth() / "telemetry.off");
  auto state = world.open();
  tel::disable_telemetry(*state);
  EXPECT_EQ(kd::test::read_text(outside), "keep");
  // The link itself counts as the marker (its metadata, followed, can be read).
  EXPECT_EQ(tel::compute_state(*state), tel::TelemetryStateCode::LocalOff);
}

// A "no" holds in this process whatever the disk does: here the marker cannot be written (a
// dangling link stands in its place).
TEST(TelemetryConsent, ANoHoldsForTheProcessWhenTheMarkerCannotBeWritten) {
  {
    OnWorld world;
    auto state = world.open();
    ASSERT_TRUE(state->on());
    std::filesystem::create_symlink(world.dir / "nowhere", world.auth() / "telemetry.off");
    tel::disable_telemetry(*state);
    EXPECT_EQ(tel::status_snapshot(*state).state, tel::TelemetryStateCode::LocalOff);
    EXPECT_EQ(tel::compute_state(*state), tel::TelemetryStateCode::LocalOff);
    EXPECT_FALSE(state->on());
    EXPECT_FALSE(tel::consent_needed(*state));
    tel::count_event(*state, event("portfolio.call", "hpr"));
    EXPECT_TRUE(pending_of(*state).entries.empty());
    // Neither the worker's pass nor the exit brings counting back or writes counts.
    tel::run_worker(*state);
    EXPECT_FALSE(state->on());
    state->set_on(true);  // as if a thread had read `on` just before the "no"
    tel::count_event(*state, event("portfolio.call", "hpr"));
    tel::finish_session(*state);
    EXPECT_EQ(world.counters(), tel::LibState{});
    EXPECT_FALSE(state->on());
  }
  // Taken back in the same process: the link goes with the marker, and the state is evaluated again.
  OnWorld world;
  auto state = world.open();
  std::filesystem::create_symlink(world.dir / "nowhere", world.auth() / "telemetry.off");
  tel::disable_telemetry(*state);
  tel::enable_telemetry(*state);
  EXPECT_TRUE(state->on());
  EXPECT_EQ(tel::status_snapshot(*state).state, tel::TelemetryStateCode::On);
}

// A "yes" after a "no" waits for the file lock only while its holders work on the files: a holder
// that changes none of them (a process stopped with the lock held) is given up on as the exit gives
// up on it, and the opt-out is taken back all the same.
TEST(TelemetryConsent, AYesGivesUpOnAHolderOfTheLockThatChangesNothing) {
  OnWorld world;
  auto state = world.open();
  tel::disable_telemetry(*state);
  const auto waited = waited_beside_another_holder(world, [&] { tel::enable_telemetry(*state); });
  EXPECT_GE(waited, tel::kFinishLockWait);
  EXPECT_LT(waited, tel::kFinishLockWait + 30s);  // bounded, however busy the machine
  EXPECT_FALSE(world.exists("telemetry.off"));
  EXPECT_TRUE(state->on());
}

// The last answer stands: a "no" said while an earlier "yes" still waits for the file lock (behind a
// holder that changes nothing, which the "yes" gives up on, or one that lets go after the "no") keeps
// the opt-out, whether this process says it on another thread or another process does. The "no"
// answers at once; the "yes" answers with the state as it stands; a later process is local_off too.
TEST(TelemetryConsent, ALaterNoStandsAgainstAnEarlierYesStillWaiting) {
  for (const bool here : {true, false}) {
    for (const bool holder_lets_go : {false, true}) {
      const std::string what = std::string(here ? "this process's" : "another process's") + " no, holder " +
                               (holder_lets_go ? "lets go" : "changes nothing");
      OnWorld world;
      auto state = world.open();
      auto other = world.open();
      ASSERT_TRUE(state->on()) << what;
      tel::disable_telemetry(*state);
      std::optional<tel::TelemetryLock> holder = tel::lock_telemetry_files(world.home());
      ASSERT_TRUE(holder.has_value()) << what;
      std::thread yes([&state] { tel::enable_telemetry(*state); });
      ASSERT_TRUE(kd::test::comes_to_wait_for_a_file_lock()) << what;
      tel::TelemetryState& saying = here ? *state : *other;
      const auto started = std::chrono::steady_clock::now();
      tel::disable_telemetry(saying);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << what;
      if (holder_lets_go) holder.reset();
      yes.join();
      holder.reset();
      EXPECT_TRUE(world.exists("telemetry.off")) << what;
      EXPECT_FALSE(state->on()) << what;
      EXPECT_EQ(tel::status_snapshot(*state).state, tel::TelemetryStateCode::LocalOff) << what;
      EXPECT_EQ(tel::compute_state(*world.open()), tel::TelemetryStateCode::LocalOff) << what;
      // A "yes" that comes after it, alone, takes it back.
      tel::enable_telemetry(saying);
      EXPECT_EQ(tel::status_snapshot(*state).state, tel::TelemetryStateCode::On) << what;
    }
  }
}

// Counts that a process holds in memory from before a "no" never reach the counter file, also when
// the process did nothing while the "no" stood and the "no" was taken back (by another process, or by
// this one) before its next flush; counts that began after the "yes" are written as ever.
TEST(TelemetryConsent, CountsFromBeforeANoTakenBackElsewhereNeverReachTheFile) {
  const auto& flushes = kd::test::every_flush();
  for (const bool answered_here : {false, true}) {
    for (const auto& [flush_name, flush] : flushes) {
      const std::string what =
          std::string(answered_here ? "no elsewhere, yes here" : "no and yes elsewhere") + ", " + flush_name;
      OnWorld world;
      auto idle = world.open();
      ASSERT_TRUE(idle->on()) << what;
      for (int i = 0; i < 3; ++i) tel::count_event(*idle, event("portfolio.call", "hpr"));
      auto answering = world.open();
      tel::disable_telemetry(*answering);
      tel::enable_telemetry(answered_here ? *idle : *answering);
      // A process that opens after the "yes" counts as ever.
      auto later = world.open();
      ASSERT_TRUE(later->on()) << what;
      tel::count_event(*later, event("risk.compute", "sharpe_ratio"));
      tel::flush_counters(*later);
      flush(*idle);
      const tel::LibState file = world.counters();
      EXPECT_EQ(file.counters.entries.count("portfolio.call|hpr|"), 0u) << what;
      EXPECT_EQ(file.counters.entries.at("risk.compute|sharpe_ratio|").n, 1u) << what;
      // The idle process counts on from the answer.
      tel::count_event(*idle, event("portfolio.call", "hpr"));
      tel::flush_counters(*idle);
      EXPECT_EQ(world.counters().counters.entries.at("portfolio.call|hpr|").n, 1u) << what;
    }
  }
}

// A "yes" that takes nothing back (no opt-out on disk, none of the process that says it in force,
// the question answered before) changes nothing that a running process watches: every call that
// two running processes make, before and after it, reaches the counter file, whichever flush writes
// them and whether a third process or one of the two says it.
TEST(TelemetryConsent, AYesThatTakesNothingBackCostsNoProcessItsCounts) {
  for (const bool by_a_counting_one : {false, true}) {
    for (const auto& [flush_name, flush] : kd::test::every_flush()) {
      const std::string what =
          std::string(by_a_counting_one ? "yes of a counting process" : "yes of a third process") + ", " +
          flush_name;
      OnWorld world;
      tel::enable_telemetry(*world.open());  // the question was answered yes before
      auto first = world.open();
      auto second = world.open();
      ASSERT_TRUE(first->on() && second->on()) << what;
      for (int i = 0; i < 3; ++i) {
        tel::count_event(*first, event("portfolio.call", "hpr"));
        tel::count_event(*second, event("portfolio.call", "hpr"));
      }
      tel::enable_telemetry(by_a_counting_one ? *second : *world.open());
      EXPECT_TRUE(second->on()) << what;
      for (int i = 0; i < 2; ++i) {
        tel::count_event(*first, event("portfolio.call", "hpr"));
        tel::count_event(*second, event("portfolio.call", "hpr"));
      }
      flush(*first);
      flush(*second);
      EXPECT_EQ(world.counters().counters.entries.at("portfolio.call|hpr|").n, 10u) << what;
    }
  }
}

// The identity of a marker as stat gives it (device, inode and whole seconds where the file
// system keeps no more).
struct Seen {
  dev_t device;
  ino_t inode;
  time_t modified;
  time_t changed;
  friend bool operator==(const Seen&, const Seen&) = default;
};
std::optional<Seen> seen(const World& world, const char* marker) {
  struct stat st;
  if (::lstat((world.auth() / marker).c_str(), &st) != 0) return std::nullopt;
  return Seen{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_ctim.tv_sec};
}

// Where times are whole seconds, a "no" said while a "yes" waits can leave a marker that stat cannot
// tell from the one the "yes" saw: made within the same second, with the inode the file system
// freed when the earlier marker was replaced. Another process says "no" until its marker looks like
// that (or for a while); the "yes" still takes none of them for the marker it saw.
TEST(TelemetryConsent, AYesNeverTakesALaterNoForTheMarkerItSawOnWholeSecondTimes) {
  World world;
  const kd::test::WholeSecondMount mount(world.home());
  if (!mount.skipped().empty()) GTEST_SKIP() << mount.skipped();
  auto yes_side = world.open();
  auto no_side = world.open();
  kd::test::wait_for_the_start_of_a_second();
  tel::disable_telemetry(*yes_side);
  const std::optional<Seen> before = seen(world, "telemetry.off");
  ASSERT_TRUE(before.has_value());
  std::optional<tel::TelemetryLock> holder = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(holder.has_value());
  std::thread yes([&yes_side] { tel::enable_telemetry(*yes_side); });
  ASSERT_TRUE(kd::test::comes_to_wait_for_a_file_lock());
  int noes = 0;
  do {
    tel::disable_telemetry(*no_side);
  } while (++noes < 50 && seen(world, "telemetry.off") != before);
  holder.reset();
  yes.join();
  EXPECT_TRUE(world.exists("telemetry.off")) << noes << " noes";
  EXPECT_EQ(tel::compute_state(*world.open()), tel::TelemetryStateCode::LocalOff);
}

// The same for the counts in memory: a "no" and a "yes" taking it back, said elsewhere until the
// answer mark they leave looks like the one an idle process's counts began at, still keep those
// counts out of the counter file.
TEST(TelemetryConsent, CountsFromBeforeANoStayAwayOnWholeSecondTimes) {
  OnWorld world;
  const kd::test::WholeSecondMount mount(world.home());
  if (!mount.skipped().empty()) GTEST_SKIP() << mount.skipped();
  world.write_status(world.on_status());  // on the mounted file system
  kd::test::wait_for_the_start_of_a_second();
  tel::enable_telemetry(*world.open());  // the question was answered before
  auto idle = world.open();
  ASSERT_TRUE(idle->on());
  const std::optional<Seen> began = seen(world, "telemetry.asked");
  ASSERT_TRUE(began.has_value());
  for (int i = 0; i < 3; ++i) tel::count_event(*idle, event("portfolio.call", "hpr"));
  auto answering = world.open();
  int rounds = 0;
  do {
    tel::disable_telemetry(*answering);
    tel::enable_telemetry(*answering);
  } while (++rounds < 50 && seen(world, "telemetry.asked") != began);
  tel::flush_counters(*idle);
  EXPECT_EQ(world.counters().counters.entries.count("portfolio.call|hpr|"), 0u) << rounds << " rounds";
  // It counts on from the answer.
  tel::count_event(*idle, event("portfolio.call", "hpr"));
  tel::flush_counters(*idle);
  EXPECT_EQ(world.counters().counters.entries.at("portfolio.call|hpr|").n, 1u);
}

// An answer of this process settles the question for the rest of it, also where neither marker can
// be written (dangling links stand in their places); another process, which has not answered, is
// still to be asked.
TEST(TelemetryConsent, AnAnswerSettlesTheQuestionForTheProcessWhenNoMarkerCanBeWritten) {
  const std::vector<std::pair<const char*, std::function<void(tel::TelemetryState&)>>> answers = {
      {"no", [](tel::TelemetryState& s) { tel::disable_telemetry(s); }},
      {"yes", [](tel::TelemetryState& s) { tel::enable_telemetry(s); }},
      {"no, then yes",
       [](tel::TelemetryState& s) {
         tel::disable_telemetry(s);
         tel::enable_telemetry(s);
       }},
  };
  for (const auto& [name, answer] : answers) {
    World world;
    std::filesystem::create_directories(world.auth());
    for (const char* marker : {"telemetry.off", "telemetry.asked"})
      std::filesystem::create_symlink(world.dir / "nowhere", world.auth() / marker);
    auto state = world.open();
    ASSERT_TRUE(tel::consent_needed(*state)) << name;
    answer(*state);
    // Nothing settles it on disk: the link still leads nowhere.
    EXPECT_FALSE(std::filesystem::exists(world.auth() / "telemetry.asked")) << name;
    EXPECT_FALSE(tel::consent_needed(*state)) << name;
    EXPECT_TRUE(tel::consent_needed(*world.open())) << name;
  }
}

// A marker is created empty and never written through a second name: an existing entry under its
// name (a hard link to another file, say) is left as it is.
TEST(TelemetryConsent, MarkersNeverChangeAFileOfASecondName) {
  const std::vector<std::pair<const char*, std::function<void(tel::TelemetryState&)>>> calls = {
      {"disable", [](tel::TelemetryState& s) { tel::disable_telemetry(s); }},
      {"enable", [](tel::TelemetryState& s) { tel::enable_telemetry(s); }},
      {"mark asked", [](tel::TelemetryState& s) { tel::mark_asked(s); }},
  };
  for (const char* marker : {"telemetry.off", "telemetry.asked"}) {
    for (const auto& [name, call] : calls) {
      World world;
      std::filesystem::create_directories(world.auth());
      const auto elsewhere = world.dir / "elsewhere";
      kd::test::write_text(elsewhere, "another file's 23 bytes");
      std::filesystem::create_hard_link(elsewhere, world.auth() / marker);
      auto state = world.open();
      call(*state);
      EXPECT_EQ(kd::test::read_text(elsewhere), "another file's 23 bytes") << marker << ", " << name;
    }
  }
}

TEST(TelemetryConsent, ContextPairs) {
  const std::vector<std::tuple<std::string, std::string, bool>> pairs = {
      {"py", "3.12", true},         {"py", "3.9", true},
      {"py", "3", false},           {"py", "3.", false},
      {"py", "3.123", false},       {"py", "3.12.1", false},
      {"py", "2.7", false},         {"py", "3.1a", false},
      {"runtime", "jupyter", true}, {"runtime", "Jupyter", false},
      {"runtime", "script", true},  {"runtime", "ipython", true},
      {"host", "cloud", true},      {"host", "databricks", true},
      {"host", "aws", false},       {"lang", "vi", true},
      {"lang", "en", true},         {"lang", "fr", false},
      {"other", "vi", false},       {"", "", false},
  };
  for (const auto& [key, value, accepted] : pairs) {
    EXPECT_EQ(tel::context_accepted(key, value), accepted) << key << "=" << value;
  }
  World world;
  auto state = world.open();
  tel::set_context(*state, "py", "3.12");
  tel::set_context(*state, "lang", "fr");
  tel::set_context(*state, "lang", "vi");
  tel::set_context(*state, "lang", "en");
  state->read_context([](const tel::Context& c) {
    EXPECT_EQ(c, (tel::Context{{"lang", "en"}, {"py", "3.12"}}));
  });
}

TEST(TelemetryConsent, StatusPendingComesFromTheCounterFile) {
  World world;
  auto state = world.open();
  tel::LibState file;
  file.last_sent_at = kd::UtcTime{1714521600, 5000000};
  Entry zero;
  zero.op = "x.y";
  file.counters.entries.emplace("x.y||", zero);  // counts of 0 are nothing pending
  tel::write_counter_file(world.home(), "daviv", file);
  tel::TelemetryStatus status = tel::status_snapshot(*state);
  EXPECT_FALSE(status.pending);
  EXPECT_EQ(status.last_sent_at, file.last_sent_at);
  EXPECT_EQ(status.state, tel::TelemetryStateCode::PolicyOff);

  file.counters.sessions.n = 1;
  tel::write_counter_file(world.home(), "daviv", file);
  EXPECT_TRUE(tel::status_snapshot(*state).pending);
  // Counts in memory are not looked at.
  World on_world;
  on_world.write_status(on_world.on_status());
  auto on = on_world.open();
  tel::count_event(*on, event("portfolio.call", "hpr"));
  EXPECT_EQ(tel::status_snapshot(*on),
            (tel::TelemetryStatus{"daviv", tel::TelemetryStateCode::On, false, std::nullopt}));
}

}  // namespace
