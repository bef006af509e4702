#include "risk/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "risk/engine.hpp"

namespace kd::risk {

double sum(std::span<const double> x) noexcept {
  double s = 0.0;
  for (double v : x) s += v;
  return s;
}

double mean(std::span<const double> x) noexcept { return sum(x) / static_cast<double>(x.size()); }

double sample_std(std::span<const double> x, double ddof) noexcept {
  const double m = mean(x);
  double s = 0.0;
  for (double v : x) {
    const double d = v - m;
    s += d * d;
  }
  return std::sqrt(s / (static_cast<double>(x.size()) - ddof));
}

double sample_cov(std::span<const double> x, std::span<const double> y) noexcept {
  const double mx = mean(x);
  const double my = mean(y);
  const std::size_t n = std::min(x.size(), y.size());
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += (x[i] - mx) * (y[i] - my);
  return s / (static_cast<double>(x.size()) - 1.0);
}

namespace {

// A key whose integer order is the IEEE-754 total order of the doubles (-0.0 before 0.0, the
// NaNs at the ends by sign): a negative double has every bit but its sign flipped. Distinct bit
// patterns get distinct keys, so the k-th key of a series names one value, bit for bit.
std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ ((bits >> 63) & INT64_MAX);
}

// The flip undoes itself.
double from_total_order_key(std::int64_t key) noexcept {
  return std::bit_cast<double>(key ^ ((key >> 63) & INT64_MAX));
}

// From this length on, the wanted ranks are looked for only among the values between two sampled
// values (see gather_window). Below it selecting among all of them costs about the same: measured,
// the sample pays from a few hundred values for a 5% quantile but only from about 1,000 for the
// median.
constexpr std::size_t kSampledFrom = 1024;
// Largest sample taken (2 * bit_floor(sqrt(n)) reaches it at 2^18 values).
constexpr std::size_t kMaxSample = 1024;
// How many standard deviations of a sample rank the window reaches beyond the wanted ranks on each
// side. The window then misses them (and the selection takes the whole series) in about one call
// in 1,500 on shuffled returns (12 of 18,000 calls at 1,024 to 25,200 values, q 0.05, 0.5, 0.95).
constexpr double kWindowSpread = 3.0;

// The keys below the window, and the keys gathered (those inside it, at the front of the buffer).
struct Window {
  std::size_t below;
  std::size_t count;
};

// Writes to the front of `out` (room for x.size() keys) the keys of x, in series order, that lie
// between two values of a strided sample of x chosen so that the keys of ranks lo and hi most
// likely lie between them too. Empty when they do not: then nothing can be said of the ranks from
// the window. One branch-free pass over x; the selection then runs over a small fraction of it.
std::optional<Window> gather_window(std::span<const double> x, std::size_t lo, std::size_t hi,
                                    std::int64_t* out) {
  const std::size_t n = x.size();
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  const std::size_t m = std::min(2 * std::bit_floor(root), kMaxSample);  // n >= kSampledFrom: m >= 64
  std::array<std::int64_t, kMaxSample> sample;
  for (std::size_t i = 0; i < m; ++i) sample[i] = total_order_key(x[i * n / m]);
  std::sort(sample.begin(), sample.begin() + m);
  // A value of rank r in x lies near rank r * m / n of the sample, give or take sqrt(m p (1 - p)).
  const double p = static_cast<double>(lo) / static_cast<double>(n);
  const double spread = kWindowSpread * std::sqrt(static_cast<double>(m) * p * (1.0 - p)) + 1.0;
  const double scale = static_cast<double>(m) / static_cast<double>(n);
  const double first = std::floor(static_cast<double>(lo) * scale - spread);
  const double last = std::ceil(static_cast<double>(hi + 1) * scale + spread);
  const std::int64_t low = first < 0.0 ? INT64_MIN : sample[static_cast<std::size_t>(first)];
  const std::int64_t high =
      last >= static_cast<double>(m) ? INT64_MAX : sample[static_cast<std::size_t>(last)];
  std::size_t below = 0;
  std::size_t count = 0;
  for (double v : x) {
    const std::int64_t key = total_order_key(v);
    below += key < low ? 1 : 0;
    out[count] = key;  // always written (count <= the values seen so far), kept only when inside
    count += (key >= low && key <= high) ? 1 : 0;
  }
  if (below > lo || hi >= below + count) return std::nullopt;
  return Window{below, count};
}

// The values of ranks lo and hi (lo <= hi <= lo + 1) of x in the total order: the lo-th smallest
// key found by selection, the next one as the smallest key of the part above it.
std::pair<double, double> order_statistics(std::span<const double> x, std::size_t lo, std::size_t hi) {
  const std::size_t n = x.size();
  const auto keys = std::make_unique_for_overwrite<std::int64_t[]>(n);
  std::int64_t* const first = keys.get();
  std::size_t count = n;
  std::size_t rank = lo;
  const auto window = n >= kSampledFrom ? gather_window(x, lo, hi, first) : std::nullopt;
  if (window) {
    count = window->count;
    rank = lo - window->below;
  } else {
    for (std::size_t i = 0; i < n; ++i) first[i] = total_order_key(x[i]);
  }
  std::nth_element(first, first + rank, first + count);
  const std::int64_t at_lo = first[rank];
  const std::int64_t at_hi = hi == lo ? at_lo : *std::min_element(first + rank + 1, first + count);
  return {from_total_order_key(at_lo), from_total_order_key(at_hi)};
}

}  // namespace

double linear_quantile(std::span<const double> x, double q) {
  const std::size_t n = x.size();
  const double h = q * static_cast<double>(n - 1);
  const double floor_h = std::floor(h);
  const auto lo = static_cast<std::size_t>(floor_h);
  const std::size_t hi = std::min(lo + 1, n - 1);
  const auto [x_lo, x_hi] = order_statistics(x, lo, hi);
  return (x_hi - x_lo) * (h - floor_h) + x_lo;
}

double skew_g1(std::span<const double> x) noexcept {
  const double n = static_cast<double>(x.size());
  const double m = mean(x);
  double s2 = 0.0;
  double s3 = 0.0;
  for (double v : x) {
    const double d = v - m;
    s2 += d * d;
    s3 += d * d * d;
  }
  const double m2 = s2 / n;
  const double m3 = s3 / n;
  const double g1 = m3 / std::pow(m2, 1.5);
  return std::sqrt((n - 1.0) * n) / (n - 2.0) * g1;
}

double kurtosis_g2(std::span<const double> x) noexcept {
  const double n = static_cast<double>(x.size());
  const double m = mean(x);
  double s2 = 0.0;
  double s4 = 0.0;
  for (double v : x) {
    const double d = v - m;
    const double d2 = d * d;
    s2 += d2;
    s4 += d2 * d2;
  }
  const double m2 = s2 / n;
  const double m4 = s4 / n;
  const double g2 = m4 / (m2 * m2) - 3.0;
  return (n - 1.0) * ((n + 1.0) * g2 + 6.0) / ((n - 3.0) * (n - 2.0));
}

double per_period_rate(double annual, double periods) noexcept {
  return std::pow(1.0 + annual, 1.0 / periods) - 1.0;
}

std::vector<double> drawdown_series(std::span<const double> returns) {
  std::vector<double> out;
  out.reserve(returns.size());
  double wealth = 1.0;
  double peak = 1.0;  // the initial capital counts as a peak
  for (double r : returns) {
    wealth = wealth * (1.0 + r);
    if (wealth > peak) peak = wealth;  // a NaN wealth leaves the peak as it is
    out.push_back(wealth / peak - 1.0);
  }
  return out;
}

}  // namespace kd::risk
