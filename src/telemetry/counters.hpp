// Counter records: usage telemetry never keeps events one by one, only counts per combination of
// operation, feature and dimension values, with coarse buckets of duration and input size. The
// same records hold the counts in memory, in a library's counter file and in a report.
//
// Counts are unsigned 64-bit: additions saturate, subtractions stop at 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rfc3339.hpp"

namespace kd::telemetry {

using Count = std::uint64_t;

inline constexpr std::size_t kDurationBuckets = 12;
inline constexpr std::size_t kSizeBuckets = 6;
inline constexpr std::size_t kSessionBuckets = 5;
// Most entries one `Counters` takes in by merging; further new keys are dropped.
inline constexpr std::size_t kMaxEntries = 400;

// Ordered by the bytes of the key.
using DimValues = std::map<std::string, std::string, std::less<>>;
using OutcomeCounts = std::map<std::string, Count, std::less<>>;

struct Entry {
  std::string op;
  std::string f;  // the normalised feature; empty for operations without features
  DimValues d;
  Count n = 0;   // events
  Count ok = 0;  // events that ended ok
  OutcomeCounts out;
  std::vector<Count> dur;   // by duration bucket; empty when no event had a duration
  std::vector<Count> size;  // by size bucket; empty when no event had a size

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Sessions {
  Count n = 0;
  std::vector<Count> dur;  // by session-length bucket; empty until a session is counted

  friend bool operator==(const Sessions&, const Sessions&) = default;
};

struct Counters {
  std::optional<UtcTime> since;  // start of the counting period
  std::map<std::string, Entry, std::less<>> entries;
  Sessions sessions;

  friend bool operator==(const Counters&, const Counters&) = default;
};

// "{op}|{f}|{name}={value},..." with the dimensions in byte order of their names.
std::string entry_key(std::string_view op, std::string_view f, const DimValues& d);

// 0 below 8 ms, then one bucket per doubling of the milliseconds, the last from 8192 ms on.
std::size_t duration_bucket(std::chrono::nanoseconds elapsed) noexcept;
// 0; 1-100; 101-1000; 1001-10000; 10001-100000; more.
std::size_t size_bucket(std::uint64_t size) noexcept;
// Whole seconds: under a minute, ten minutes, an hour, eight hours; longer.
std::size_t session_bucket(std::uint64_t seconds) noexcept;

// Adds src's counts into dest (the earlier `since` stands).
void merge_counters(Counters& dest, const Counters& src);
// Removes from stored the counts of sent that it holds; when nothing is left counted, stored
// becomes the empty `Counters`.
void subtract_sent(Counters& stored, const Counters& sent);
// No entry with a count above 0 and no session.
bool nothing_counted(const Counters& counters) noexcept;

}  // namespace kd::telemetry
