// UTC times of the local state and the telemetry, and their RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kd {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds past them. Values
// lie in the years 0000 to 9999, the range RFC 3339 text can hold; the constructors refuse others.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999999999

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since the epoch.
inline constexpr std::int64_t kUtcMinSeconds = -62167219200;
inline constexpr std::int64_t kUtcMaxSeconds = 253402300799;

std::optional<UtcTime> utc_time(std::int64_t seconds, std::uint32_t nanos);

// The wall clock (its 64-bit count of nanoseconds cannot leave the supported years).
UtcTime utc_now();

// t plus a signed number of seconds; none past the supported years.
std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t seconds);

// later minus earlier in whole seconds, truncated toward zero (so an earlier time less than a
// second after the later one gives 0).
std::int64_t whole_seconds_between(UtcTime earlier, UtcTime later);

// "2024-05-01T07:08:09.500Z": the fraction only when the nanoseconds are not 0, with 3 digits for a
// whole number of milliseconds, 6 for microseconds, else 9.
std::string format_rfc3339_z(UtcTime t);
// The same with the offset written "+00:00" in place of "Z".
std::string format_rfc3339(UtcTime t);

// Any RFC 3339 date-time (section 5.6): "T" or "t" between date and time, a fraction of any
// length (digits past the ninth are dropped), "Z", "z" or a numeric offset; converted to UTC. A
// leap second (:60) counts as the first second of the next minute. None for anything else, for
// impossible dates and times, and for instants outside the years 0000 to 9999 after conversion.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace kd
