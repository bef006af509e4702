/*
 * Converts between UtcTime, a count of seconds and nanoseconds since 1970, and RFC 3339 text.
 * utc_time, add_seconds and parse_rfc3339 all end in utc_time's range check, so every UtcTime they
 * return lies in the years 0000 to 9999. Formatting splits the seconds into a civil date by floor
 * division and std::chrono's calendar types, then writes fixed-width digits. Parsing reads fixed
 * fields through read_digits and expect, which advance a shared position only on success, and
 * subtracts the offset to reach UTC.
 */
#include "common/rfc3339.hpp"

#include <chrono>

namespace kd {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1000000000;

// Floor division, so that instants before 1970 fall on the right day.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so the quotient is lowered by one when there is a
  // remainder and the signs differ. Example: a = -1 and b = 86400 give q = 0 with remainder -1, so
  // q becomes -1, the day 1969-12-31.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes exactly `width` digits with the lowest digit last, padding with zeros and dropping higher
// digits that do not fit. Example: value 7 with width 2 gives "07". width must not exceed 10, the
// size of buf.
void put_digits(std::string& out, std::uint32_t value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

std::string format_with_offset(UtcTime t, std::string_view offset) {
  using namespace std::chrono;
  // Example: seconds = -1 gives days = -1 and second_of_day = 86399, which formats as
  // 1969-12-31T23:59:59. second_of_day is always 0 to 86399.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t second_of_day = t.seconds - days * kSecondsPerDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out;
  out.reserve(35);
  put_digits(out, static_cast<std::uint32_t>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  put_digits(out, static_cast<std::uint32_t>(second_of_day / 3600), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint32_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint32_t>(second_of_day % 60), 2);
  if (t.nanos != 0) {
    out.push_back('.');
    // Writes the shortest of 3, 6 or 9 digits that holds the value exactly. nanos 500000000 gives
    // ".500", and 1500 gives ".000001500".
    if (t.nanos % 1000000 == 0) {
      put_digits(out, t.nanos / 1000000, 3);
    } else if (t.nanos % 1000 == 0) {
      put_digits(out, t.nanos / 1000, 6);
    } else {
      put_digits(out, t.nanos, 9);
    }
  }
  out.append(offset);
  return out;
}

// Reads exactly n digits at pos.
bool read_digits(std::string_view text, std::size_t& pos, int n, std::uint32_t& value) {
  // Fails without moving pos when the text is too short or a character is not an ASCII digit. On
  // failure, value may hold a partial result.
  if (pos + static_cast<std::size_t>(n) > text.size()) return false;
  value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<UtcTime> utc_time(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds < kUtcMinSeconds || seconds > kUtcMaxSeconds || nanos >= kNanosPerSecond) return std::nullopt;
  return UtcTime{seconds, nanos};
}

UtcTime utc_now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Floor division keeps nanos in 0 to 999999999 for clock readings before 1970. Example: ns = -1
  // gives seconds = -1 and nanos = 999999999.
  const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  const auto nanos = static_cast<std::uint32_t>(ns - seconds * kNanosPerSecond);
  // A 64-bit count of nanoseconds spans the years 1677 to 2262, well inside the supported range.
  return UtcTime{seconds, nanos};
}

std::optional<UtcTime> add_seconds(UtcTime t, std::int64_t seconds) {
  std::int64_t sum;
  if (__builtin_add_overflow(t.seconds, seconds, &sum)) return std::nullopt;
  return utc_time(sum, t.nanos);
}

std::int64_t whole_seconds_between(UtcTime earlier, UtcTime later) {
  // Both lie in the supported years, so neither difference overflows.
  std::int64_t secs = later.seconds - earlier.seconds;
  const std::int64_t nanos = std::int64_t{later.nanos} - std::int64_t{earlier.nanos};
  // Borrows a second toward zero when the nanoseconds pull the other way. Example: earlier 10.9 s
  // and later 12.1 s give secs 2 and nanos -800000000, so the result is 1; with the arguments
  // reversed, secs -2 becomes -1.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

std::string format_rfc3339_z(UtcTime t) { return format_with_offset(t, "Z"); }

std::string format_rfc3339(UtcTime t) { return format_with_offset(t, "+00:00"); }

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  std::uint32_t year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // Second 60 passes here and is added as 60 seconds below, which lands on the next minute. Month
  // and day are checked later by year_month_day::ok, which rejects month 0 or 13, day 0 and dates
  // such as 2023-02-29.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    // Every digit is consumed, but only the first nine are kept, and a shorter fraction is scaled
    // up afterwards. Example: ".5" gives nanos 5, then multiplied by 10^8, so 500000000.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    std::uint32_t off_hour, off_minute;
    if (!read_digits(text, pos, 2, off_hour) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, off_minute) || off_hour > 23 || off_minute > 59) {
      return std::nullopt;
    }
    // Example: "+05:30" gives 19800 seconds, which are subtracted below, so 07:08:09+05:30 becomes
    // 01:38:09Z.
    offset_seconds = (std::int64_t{off_hour} * 60 + off_minute) * 60;
    if (negative) offset_seconds = -offset_seconds;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                           std::chrono::day{day}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The local time minus its offset is UTC.
  const std::int64_t seconds =
      days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset_seconds;
  // The range check runs on the converted instant, so "0000-01-01T00:00:00+01:00", an hour before
  // the minimum, gives none.
  return utc_time(seconds, nanos);
}

}  // namespace kd
