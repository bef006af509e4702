/*
 * Implements the counter arithmetic: the key of an entry, the bucket index for a duration, a size
 * or a session length, and the merge and subtraction of whole `Counters` records. Every addition
 * goes through `add`, which saturates, and every subtraction through `sub`, which floors at zero,
 * so neither a repeated merge nor an oversized subtraction can wrap. `subtract_sent` takes back
 * what a report carried, drops entries left with no events, and resets the record to empty once
 * `nothing_counted` finds nothing left.
 */
#include "telemetry/counters.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace kd::telemetry {
namespace {

// When the sum wraps, the result is pinned at the maximum, so max-1 plus 5 gives max.
Count add(Count a, Count b) noexcept {
  Count sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<Count>::max() : sum;
}

// Floors at zero, so sub(3, 5) is 0 rather than a wrapped value.
Count sub(Count a, Count b) noexcept { return a > b ? a - b : 0; }

// Grows dest to src's length, then adds position by position.
void merge_list(std::vector<Count>& dest, const std::vector<Count>& src) {
  // Zero padding keeps each position equal to its bucket index, and a longer dest keeps its extra
  // buckets unchanged.
  if (dest.size() < src.size()) dest.resize(src.size(), 0);
  for (std::size_t i = 0; i < src.size(); ++i) dest[i] = add(dest[i], src[i]);
}

// Over the shorter of the two lists; stored keeps its length.
void subtract_list(std::vector<Count>& stored, const std::vector<Count>& sent) {
  // Buckets in sent past stored's length have nothing to subtract from and are ignored.
  const std::size_t n = std::min(stored.size(), sent.size());
  for (std::size_t i = 0; i < n; ++i) stored[i] = sub(stored[i], sent[i]);
}

}  // namespace

// Example: op "read", f "" and d {b=2, a=1} give "read||a=1,b=2", because the map iterates its
// names in byte order.
std::string entry_key(std::string_view op, std::string_view f, const DimValues& d) {
  std::string key;
  key.append(op).append("|").append(f).append("|");
  bool first = true;
  for (const auto& [name, value] : d) {
    if (!first) key.push_back(',');
    first = false;
    key.append(name).append("=").append(value);
  }
  return key;
}

std::size_t duration_bucket(std::chrono::nanoseconds elapsed) noexcept {
  // Negative durations land in the first bucket instead of being cast to a huge unsigned value.
  if (elapsed.count() < 0) return 0;
  // Whole milliseconds, truncated: the nanoseconds past the last millisecond never move a bucket.
  const auto ms = static_cast<std::uint64_t>(elapsed.count() / 1000000);
  // This also makes log2 at least 3 below, so log2 - 2 cannot underflow.
  if (ms < 8) return 0;
  // 8 ms has a bit_width of 4, so log2 is 3 and the bucket is 1; 16 to 31 ms give bucket 2; 8192
  // ms gives 13 - 2 = 11, the last bucket, and min caps anything longer there.
  const auto log2 = static_cast<std::size_t>(std::bit_width(ms) - 1);
  return std::min<std::size_t>(kDurationBuckets - 1, log2 - 2);
}

std::size_t size_bucket(std::uint64_t size) noexcept {
  if (size == 0) return 0;
  // Upper bounds are inclusive: 100 is bucket 1 and 101 is bucket 2.
  if (size <= 100) return 1;
  if (size <= 1000) return 2;
  if (size <= 10000) return 3;
  if (size <= 100000) return 4;
  return 5;
}

std::size_t session_bucket(std::uint64_t seconds) noexcept {
  // Bounds are exclusive: exactly 60 seconds falls in bucket 1.
  if (seconds < 60) return 0;
  if (seconds < 600) return 1;
  if (seconds < 3600) return 2;
  if (seconds < 28800) return 3;
  return 4;
}

void merge_counters(Counters& dest, const Counters& src) {
  // An absent src.since leaves dest's value; otherwise the earlier start wins, so the period
  // covers both records.
  if (src.since && (!dest.since || *src.since < *dest.since)) dest.since = src.since;
  for (const auto& [key, e] : src.entries) {
    const auto it = dest.entries.find(key);
    if (it == dest.entries.end()) {
      // Past the cap, a new key is dropped together with all its counts, while keys dest already
      // holds keep merging.
      if (dest.entries.size() < kMaxEntries) dest.entries.emplace(key, e);
      continue;
    }
    Entry& d = it->second;
    d.n = add(d.n, e.n);
    d.ok = add(d.ok, e.ok);
    for (const auto& [outcome, count] : e.out) {
      // operator[] creates a missing outcome at zero before the add.
      Count& c = d.out[outcome];
      c = add(c, count);
    }
    merge_list(d.dur, e.dur);
    merge_list(d.size, e.size);
  }
  dest.sessions.n = add(dest.sessions.n, src.sessions.n);
  merge_list(dest.sessions.dur, src.sessions.dur);
}

void subtract_sent(Counters& stored, const Counters& sent) {
  for (const auto& [key, e] : sent.entries) {
    const auto it = stored.entries.find(key);
    if (it == stored.entries.end()) continue;
    Entry& s = it->second;
    s.n = sub(s.n, e.n);
    s.ok = sub(s.ok, e.ok);
    for (const auto& [outcome, count] : e.out) {
      if (const auto o = s.out.find(outcome); o != s.out.end()) o->second = sub(o->second, count);
    }
    // Outcomes brought to zero are removed, so they no longer appear in the JSON.
    std::erase_if(s.out, [](const auto& item) { return item.second == 0; });
    subtract_list(s.dur, e.dur);
    subtract_list(s.size, e.size);
  }
  // An entry whose n reaches 0 goes away whole, whatever its ok, outcome or bucket counts still
  // hold.
  std::erase_if(stored.entries, [](const auto& item) { return item.second.n == 0; });
  stored.sessions.n = sub(stored.sessions.n, sent.sessions.n);
  subtract_list(stored.sessions.dur, sent.sessions.dur);
  // Resetting also clears since, so the next merge takes the incoming since as the period's start.
  if (nothing_counted(stored)) stored = Counters{};
}

bool nothing_counted(const Counters& counters) noexcept {
  // Only n is checked per entry, and on the session side only sessions.n, not its buckets.
  for (const auto& [key, e] : counters.entries) {
    if (e.n > 0) return false;
  }
  return counters.sessions.n == 0;
}

}  // namespace kd::telemetry
