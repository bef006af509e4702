// Rolling-window kernels: compensated sum, shifted-sum variance, extremes and their positions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/kernels.hpp"

namespace kd::kernels {

Series rolling_sum(std::span<const double> x, std::size_t w, std::size_t min_periods) {
  const std::size_t n = x.size();
  Series out = nan_series(n);
  if (w < 1 || w > n) return out;
  const std::size_t m = std::max<std::size_t>(min_periods, 1);
  double s = 0.0, c_add = 0.0, c_rem = 0.0;
  std::size_t count = 0, run = 0;
  double prev = kNaN;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= w && !std::isnan(x[i - w])) {
      --count;
      const double y = (-x[i - w]) - c_rem;
      const double t = s + y;
      c_rem = (t - s) - y;
      s = t;
    }
    if (!std::isnan(x[i])) {
      ++count;
      const double y = x[i] - c_add;
      const double t = s + y;
      c_add = (t - s) - y;
      s = t;
      run = (x[i] == prev) ? run + 1 : 1;
      prev = x[i];
    }
    if (count >= m) out[i] = run >= count ? static_cast<double>(count) * prev : s;
  }
  return out;
}

namespace {

// Steps between forced recomputations of the shifted sums: 32 * w, saturated.
std::int64_t variance_refresh_steps(std::size_t w) {
  constexpr std::uint64_t kFactor = 32;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(w > kMax / kFactor ? kMax : kFactor * w);
}

}  // namespace

Series rolling_variance(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  Series out = nan_series(n);
  if (w < 1 || w > n) return out;
  double K = x[0];
  double S1 = 0.0, S2 = 0.0;
  for (std::size_t k = 0; k + 1 < w; ++k) {
    const double d = x[k] - K;
    S1 = S1 + d;
    S2 = S2 + d * d;
  }
  const double f = 1.0 / static_cast<double>(w);
  const std::int64_t refresh = variance_refresh_steps(w);
  std::int64_t counter = refresh;
  for (std::size_t i = w - 1; i < n; ++i) {
    const std::size_t s = i + 1 - w;
    const double d = x[i] - K;
    S1 = S1 + d;
    S2 = S2 + d * d;
    double v = f * S2 - (f * S1) * (f * S1);
    double e = x[s] - K;
    S2 = S2 - e * e;
    bool recompute = f * S2 * 1e-6 > v || e * e > S2 * 1e6;
    if (!recompute) {
      --counter;
      recompute = counter <= 0;
    }
    if (recompute) {
      double sum = -0.0;
      for (std::size_t k = s; k <= i; ++k) sum = sum + x[k];
      K = sum * f;
      S1 = 0.0;
      S2 = 0.0;
      for (std::size_t k = s; k <= i; ++k) {
        const double dk = x[k] - K;
        S1 = S1 + dk;
        S2 = S2 + dk * dk;
      }
      v = f * S2 - (f * S1) * (f * S1);
      if (v < f * S2 * 1e-12) v = 0.0;
      e = x[s] - K;
      S1 = S1 - e;
      S2 = S2 - e * e;
      counter = refresh;
    } else {
      S1 = S1 - e;
    }
    out[i] = v;
  }
  return out;
}

namespace {

// Monotonic queue of window positions for the rolling extremes. The front holds the position of
// the window's extreme; a new value at least as extreme as the back drops it, so among equal
// values only the latest position survives ("later index wins"). NaN cells never enter. Every
// position enters and leaves at most once: O(n) overall, whatever the data.
template <bool IsMax>
class ExtremeQueue {
 public:
  explicit ExtremeQueue(std::span<const double> x) : x_(x), pos_(x.size()) {}

  void push(std::size_t i) {
    const double v = x_[i];
    while (tail_ > head_ && dominated(x_[pos_[tail_ - 1]], v)) --tail_;
    pos_[tail_++] = i;
  }
  // Drops the front if it sits at position `leaving`.
  void expire(std::size_t leaving) {
    if (tail_ > head_ && pos_[head_] == leaving) ++head_;
  }
  std::size_t front() const { return pos_[head_]; }

 private:
  // The kept value `old` gives way to the newer `v` when `v` is at least as extreme.
  static bool dominated(double old, double v) {
    if constexpr (IsMax) {
      return v >= old;
    } else {
      return v <= old;
    }
  }
  std::span<const double> x_;
  std::vector<std::size_t> pos_;
  std::size_t head_ = 0, tail_ = 0;
};

template <bool IsMax>
Series rolling_extreme(std::span<const double> x, std::size_t w, std::size_t min_periods) {
  const std::size_t n = x.size();
  Series out = nan_series(n);
  if (w < 1 || w > n) return out;
  const std::size_t m = std::max<std::size_t>(min_periods, 1);
  ExtremeQueue<IsMax> q(x);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= w) {
      if (!std::isnan(x[i - w])) --count;
      q.expire(i - w);
    }
    if (!std::isnan(x[i])) {
      ++count;
      q.push(i);
    }
    if (count >= m) out[i] = x[q.front()];
  }
  return out;
}

template <bool IsMax>
Series rolling_arg(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  Series out = nan_series(n);
  if (w < 1 || w > n) return out;
  ExtremeQueue<IsMax> q(x);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= w) {
      if (!std::isnan(x[i - w])) --count;
      q.expire(i - w);
    }
    if (!std::isnan(x[i])) {
      ++count;
      q.push(i);
    }
    if (count >= w) out[i] = static_cast<double>(i - q.front());
  }
  return out;
}

}  // namespace

Series rolling_max(std::span<const double> x, std::size_t w, std::size_t min_periods) {
  return rolling_extreme<true>(x, w, min_periods);
}

Series rolling_min(std::span<const double> x, std::size_t w, std::size_t min_periods) {
  return rolling_extreme<false>(x, w, min_periods);
}

Series rolling_arg_extreme(std::span<const double> x, std::size_t w, bool is_max) {
  return is_max ? rolling_arg<true>(x, w) : rolling_arg<false>(x, w);
}

}  // namespace kd::kernels
