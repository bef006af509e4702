// Counter records: bucket edges, the entry key, and the merge and subtract arithmetic (saturation,
// the entry limit, and merge followed by subtract giving the original back).
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telemetry/counters.hpp"

namespace {

using namespace std::chrono_literals;
using kd::UtcTime;
using kd::telemetry::Count;
using kd::telemetry::Counters;
using kd::telemetry::Entry;
using kd::telemetry::merge_counters;
using kd::telemetry::subtract_sent;

// Merges stop at this value instead of wrapping. It is also the largest size checked by the bucket
// tests.
constexpr Count kMax = std::numeric_limits<Count>::max();

// The entry's other fields keep their defaults: no outcomes, no duration or size lists, an empty
// feature and no dimensions.
Entry entry(const std::string& op, Count n, Count ok) {
  Entry e;
  e.op = op;
  e.n = n;
  e.ok = ok;
  return e;
}

// emplace keeps the first entry if a key appears twice.
Counters with(std::initializer_list<std::pair<std::string, Entry>> entries) {
  Counters c;
  for (const auto& [key, e] : entries) c.entries.emplace(key, e);
  return c;
}

// Durations fall into 12 buckets. Bucket 0 holds everything below 8 ms, including negative values,
// and each later bucket doubles: bucket 1 covers 8 to 16 ms, bucket 10 covers 4096 to 8192 ms, and
// bucket 11 holds the rest. Sizes use six buckets: 0, then up to 100, 1000, 10000 and 100000, then
// above. Sessions use five buckets with edges at 60, 600, 3600 and 28800.
TEST(TelemetryCounters, BucketEdges) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::size_t>> durations = {
      {0ns, 0},     {7999999ns, 0},
      {8ms, 1},     {15999999ns, 1},
      {16ms, 2},    {31ms, 2},
      {32ms, 3},    {8191ms, 10},
      {8192ms, 11}, {1h, 11},
      {-5ms, 0},    {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), 11}};
  for (const auto& [d, bucket] : durations) EXPECT_EQ(kd::telemetry::duration_bucket(d), bucket) << d.count();

  const std::vector<std::pair<std::uint64_t, std::size_t>> sizes = {
      {0, 0},     {1, 1},     {100, 1},    {101, 2},    {1000, 2}, {1001, 3},
      {10000, 3}, {10001, 4}, {100000, 4}, {100001, 5}, {kMax, 5}};
  for (const auto& [s, bucket] : sizes) EXPECT_EQ(kd::telemetry::size_bucket(s), bucket) << s;

  const std::vector<std::pair<std::uint64_t, std::size_t>> sessions = {
      {0, 0}, {59, 0}, {60, 1}, {599, 1}, {600, 2}, {3599, 2}, {3600, 3}, {28799, 3}, {28800, 4}, {kMax, 4}};
  for (const auto& [s, bucket] : sessions) EXPECT_EQ(kd::telemetry::session_bucket(s), bucket) << s;
}

// A key is op|feature|dimensions, with the dimensions sorted by name as name=value pairs joined by
// commas. An empty feature leaves an empty field, and no dimensions leave a trailing bar.
TEST(TelemetryCounters, EntryKey) {
  EXPECT_EQ(kd::telemetry::entry_key("ta.compute", "sma", {{"params", "default"}}),
            "ta.compute|sma|params=default");
  EXPECT_EQ(kd::telemetry::entry_key("fa.compute", "", {{"template", "DN"}}), "fa.compute||template=DN");
  EXPECT_EQ(kd::telemetry::entry_key("risk.compute", "sharpe", {}), "risk.compute|sharpe|");
  EXPECT_EQ(kd::telemetry::entry_key("a.b", "f", {{"z", "1"}, {"a", "2"}, {"m", "3"}}), "a.b|f|a=2,m=3,z=1");
}

// n and ok are added: 3 plus 2 gives 5, and 1 plus 2 gives 3. Outcome maps are added key by key.
// An empty bucket list takes the other side's list as it is.
TEST(TelemetryCounters, MergeAddsCountsOutcomesAndLists) {
  Entry full = entry("a.b", 3, 1);
  full.out = {{"X", 2}};
  full.dur = std::vector<Count>(12, 1);
  full.size = std::vector<Count>(6, 2);
  Entry bare = entry("a.b", 2, 2);  // no duration, no size
  bare.out = {{"Y", 5}};

  Counters dest = with({{"k", full}});
  merge_counters(dest, with({{"k", bare}}));
  const Entry& merged = dest.entries.at("k");
  EXPECT_EQ(merged.n, 5u);
  EXPECT_EQ(merged.ok, 3u);
  EXPECT_EQ(merged.out, (kd::telemetry::OutcomeCounts{{"X", 2}, {"Y", 5}}));
  EXPECT_EQ(merged.dur, std::vector<Count>(12, 1));  // empty lists leave full ones as they were
  EXPECT_EQ(merged.size, std::vector<Count>(6, 2));

  Counters empty_lists = with({{"k", bare}});
  merge_counters(empty_lists, with({{"k", full}}));
  EXPECT_EQ(empty_lists.entries.at("k").dur, std::vector<Count>(12, 1));  // a full list into an empty one
  EXPECT_EQ(empty_lists.entries.at("k").size, std::vector<Count>(6, 2));

  // A shorter list in the destination grows to the source's length.
  Entry short_lists = entry("a.b", 1, 1);
  short_lists.dur = {4, 4};
  Counters grown = with({{"k", short_lists}});
  merge_counters(grown, with({{"k", full}}));
  std::vector<Count> want(12, 1);
  // The first two buckets are 4 plus 1. The other ten are copied from the source's ones.
  want[0] = want[1] = 5;
  EXPECT_EQ(grown.entries.at("k").dur, want);
}

// Every addition stops at kMax. n is kMax minus 1 plus 5, and {kMax} plus {1, 1} gives {kMax, 1}.
// The sessions list {kMax, 1} plus {1, 1, 1} gives {kMax, 2, 1}.
TEST(TelemetryCounters, MergeSaturatesAndKeepsTheEarlierSince) {
  Entry big = entry("a.b", kMax - 1, kMax);
  big.out = {{"X", kMax}};
  big.dur = {kMax};
  Counters dest = with({{"k", big}});
  dest.sessions = {kMax, {kMax, 1}};
  Entry more = entry("a.b", 5, 1);
  more.out = {{"X", 1}};
  more.dur = {1, 1};
  Counters src = with({{"k", more}});
  src.sessions = {1, {1, 1, 1}};
  merge_counters(dest, src);
  const Entry& e = dest.entries.at("k");
  EXPECT_EQ(e.n, kMax);
  EXPECT_EQ(e.ok, kMax);
  EXPECT_EQ(e.out.at("X"), kMax);
  EXPECT_EQ(e.dur, (std::vector<Count>{kMax, 1}));
  EXPECT_EQ(dest.sessions.n, kMax);
  EXPECT_EQ(dest.sessions.dur, (std::vector<Count>{kMax, 2, 1}));

  // day2 is later than day1. Merging keeps the earlier `since` whichever side holds it, takes the
  // source's value when the destination has none, and keeps the destination's when the source has
  // none.
  const UtcTime day1{1700000000, 5}, day2{1700086400, 0};
  Counters a, b;
  a.since = day2;
  b.since = day1;
  merge_counters(a, b);
  EXPECT_EQ(a.since, day1);
  b.since = day2;
  a.since = day1;
  merge_counters(a, b);
  EXPECT_EQ(a.since, day1);
  Counters none;
  merge_counters(none, b);
  EXPECT_EQ(none.since, day2);
  Counters keep;
  keep.since = day1;
  merge_counters(keep, Counters{});
  EXPECT_EQ(keep.since, day1);
}

// At 400 entries, existing keys still add up: k1000 goes to 1 plus 2, and k1399 to 1 plus 1. A key
// not yet present is dropped.
TEST(TelemetryCounters, MergeAddsNoEntryPastFourHundred) {
  Counters dest;
  for (int i = 0; i < 400; ++i) dest.entries.emplace("k" + std::to_string(1000 + i), entry("a.b", 1, 1));
  Counters src =
      with({{"k1000", entry("a.b", 2, 0)}, {"new", entry("a.b", 9, 9)}, {"k1399", entry("a.b", 1, 0)}});
  merge_counters(dest, src);
  EXPECT_EQ(dest.entries.size(), 400u);
  EXPECT_FALSE(dest.entries.contains("new"));
  EXPECT_EQ(dest.entries.at("k1000").n, 3u);
  EXPECT_EQ(dest.entries.at("k1399").n, 2u);

  // Below the limit a new key is copied with its own op, feature and dimensions.
  dest.entries.erase("k1000");
  Entry fresh = entry("c.d", 9, 9);
  fresh.f = "f";
  fresh.d = {{"params", "custom"}};
  merge_counters(dest, with({{"new", fresh}, {"newer", fresh}}));
  EXPECT_EQ(dest.entries.size(), 400u);
  // After the erase leaves 399 entries, one new key fits. It is copied whole, op, feature and
  // dimensions included, and the second new key is dropped.
  EXPECT_EQ(dest.entries.at("new"), fresh);
  EXPECT_FALSE(dest.entries.contains("newer"));
}

// Each subtraction stops at 0. n is 5 minus 3, which is 2, and ok is 3 minus 5, which stops at 0.
// Outcome X reaches 0 and is removed, Y becomes 3, and Z, absent from the stored entry, is
// ignored. {5, 5, 5} minus {1, 9} gives {4, 0, 5}, and {1} minus {1, 1, 1} gives {0}. Sessions go
// from 3 to 2, and {2, 1, 0, 0, 0} minus {1} gives {1, 1, 0, 0, 0}.
TEST(TelemetryCounters, SubtractSent) {
  Entry stored_e = entry("a.b", 5, 3);
  stored_e.out = {{"X", 1}, {"Y", 4}};
  stored_e.dur = {5, 5, 5};
  stored_e.size = {1};
  Counters stored = with({{"k", stored_e}, {"other", entry("a.b", 1, 1)}});
  stored.since = UtcTime{1700000000, 0};
  stored.sessions = {3, {2, 1, 0, 0, 0}};

  Entry sent_e = entry("a.b", 3, 5);
  sent_e.out = {{"X", 1}, {"Y", 1}, {"Z", 7}};
  sent_e.dur = {1, 9};  // shorter than the stored list, which keeps its length
  sent_e.size = {1, 1, 1};
  Counters sent = with({{"k", sent_e}, {"absent", entry("a.b", 9, 9)}});
  sent.sessions = {1, {1}};
  subtract_sent(stored, sent);

  const Entry& e = stored.entries.at("k");
  EXPECT_EQ(e.n, 2u);
  EXPECT_EQ(e.ok, 0u);                                         // stops at 0
  EXPECT_EQ(e.out, (kd::telemetry::OutcomeCounts{{"Y", 3}}));  // X reached 0 and went
  EXPECT_EQ(e.dur, (std::vector<Count>{4, 0, 5}));
  EXPECT_EQ(e.size, (std::vector<Count>{0}));
  EXPECT_EQ(stored.entries.at("other").n, 1u);
  EXPECT_FALSE(stored.entries.contains("absent"));  // keys only in sent are ignored
  EXPECT_EQ(stored.sessions.n, 2u);
  EXPECT_EQ(stored.sessions.dur, (std::vector<Count>{1, 1, 0, 0, 0}));
  EXPECT_EQ(stored.since, (UtcTime{1700000000, 0}));

  // A sent count above the stored one removes the entry.
  subtract_sent(stored, with({{"k", entry("a.b", 7, 0)}}));
  EXPECT_FALSE(stored.entries.contains("k"));
  EXPECT_FALSE(kd::telemetry::nothing_counted(stored));

  // With nothing left counted, the whole record is emptied, `since` and leftover buckets included.
  Counters last = with({{"other", entry("a.b", 1, 1)}});
  last.sessions = {2, {0, 2}};
  subtract_sent(stored, last);
  EXPECT_EQ(stored, Counters{});
}

// The result is true when every entry's n is 0 and sessions.n is 0. A set `since` or the mere
// presence of zero-count entries does not matter.
TEST(TelemetryCounters, NothingCounted) {
  EXPECT_TRUE(kd::telemetry::nothing_counted(Counters{}));
  Counters zeros = with({{"a", entry("a.b", 0, 0)}, {"b", entry("a.b", 0, 0)}});
  zeros.since = UtcTime{0, 0};
  EXPECT_TRUE(kd::telemetry::nothing_counted(zeros));
  zeros.sessions.n = 1;
  EXPECT_FALSE(kd::telemetry::nothing_counted(zeros));
  EXPECT_FALSE(kd::telemetry::nothing_counted(with({{"a", entry("a.b", 0, 0)}, {"b", entry("a.b", 1, 0)}})));
}

// Random counters whose counts are positive and far from saturation, with full bucket lists, so
// that merging something in and subtracting it again must restore them exactly.
Counters random_counters(std::mt19937_64& rng, int keys, bool with_since) {
  // With 41 possible keys, repeats occur, and insert_or_assign keeps the last. Counts from 1 to
  // 1000 never approach kMax, so neither merge nor subtract clamps. The lists have full length, so
  // merging never grows them.
  std::uniform_int_distribution<int> key_pick(0, 40), small(1, 1000);
  std::uniform_int_distribution<int> outcome_pick(0, 3);
  Counters c;
  for (int i = 0; i < keys; ++i) {
    const std::string key = "a.b|f" + std::to_string(key_pick(rng)) + "|";
    Entry e = entry("a.b", static_cast<Count>(small(rng)), static_cast<Count>(small(rng)));
    for (int o = outcome_pick(rng); o > 0; --o)
      e.out["E" + std::to_string(o)] = static_cast<Count>(small(rng));
    e.dur.assign(12, 0);
    e.size.assign(6, 0);
    for (auto& v : e.dur) v = static_cast<Count>(small(rng));
    for (auto& v : e.size) v = static_cast<Count>(small(rng));
    c.entries.insert_or_assign(key, e);
  }
  c.sessions.n = static_cast<Count>(small(rng));
  c.sessions.dur.assign(5, 1);
  if (with_since) c.since = UtcTime{1700000000 + small(rng), 0};
  return c;
}

// The seed is fixed, so every run sees the same 200 cases. The swap makes the original's `since`
// the earlier one, so the merge keeps it. For c to equal original again, keys and outcomes present
// only in `sent` must disappear once subtracted.
TEST(TelemetryCounters, MergeThenSubtractGivesTheOriginalBack) {
  std::mt19937_64 rng(20240501);
  for (int round = 0; round < 200; ++round) {
    Counters original = random_counters(rng, 1 + round % 30, true);
    Counters sent = random_counters(rng, round % 30, round % 2 == 0);
    if (sent.since && original.since && *sent.since < *original.since)
      std::swap(*sent.since, *original.since);
    Counters c = original;
    merge_counters(c, sent);
    subtract_sent(c, sent);
    ASSERT_EQ(c, original) << "round " << round;
  }
}

}  // namespace
