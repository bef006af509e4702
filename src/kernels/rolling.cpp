// Rolling-window kernels: compensated sum, shifted-sum variance, extremes (and, for the fused
// walks of rolling_extremes.hpp, the doubling rounds of their positions).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"
#include "kernels/rolling_extremes.hpp"

namespace kd::kernels {

Series rolling_sum(std::span<const double> x, std::size_t w, std::size_t min_periods) {
  const std::size_t n = x.size();
  if (w < 1 || w > n) return nan_series(n);
  Series out = unfilled_series(n);  // every cell is written, the quiet NaN included
  double* const cells = out.data();
  rolling_sum_each(x, w, min_periods, [cells](std::size_t i, double v) { cells[i] = v; });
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

VarianceWindows::VarianceWindows(std::span<const double> x, std::size_t w) noexcept
    : x_(x),
      w_(w),
      i_(w - 1),
      f_(1.0 / static_cast<double>(w)),
      K_(x[0]),
      refresh_(variance_refresh_steps(w)),
      counter_(refresh_) {
  for (std::size_t k = 0; k + 1 < w; ++k) {
    const double d = x[k] - K_;
    S1_ = S1_ + d;
    S2_ = S2_ + d * d;
    sum_ = sum_ + x[k];
  }
}

namespace {

// std::sqrt of two neighbouring variances by one instruction, into out[0] and out[1].
inline void paired_roots(double* out, double v0, double v1) noexcept {
  sqrt(LanePair(TwoDoubles{v0, v1})).store(out);
}

}  // namespace

// One loop for every form, so that the variance, the root and the running sum of a position are
// made side by side: the shifted sums and the running sum are chains of one addition and one
// subtraction per position, and the root waits on neither. The root unit takes longer per value
// than those chains when it gets one value at a time, so the deviations alone take the roots of
// two neighbouring positions by one instruction. The form with the running sums keeps one root
// per position: rearranging its loop let the compiler swap the operands of the running sum's
// addition, which changes which of two NaNs the sum keeps. The loop is short enough that the
// instructions issued per position, not only those chains, bound its speed: one index reaches the
// newest value, the oldest value and the outputs alike.
template <bool Root, bool Sums>
__attribute__((always_inline)) inline void VarianceWindows::run(std::size_t count, double* out,
                                                                double* sums) noexcept {
  const double* newest = x_.data() + i_;   // x[i] of the window ending at i
  const double* oldest = newest + 1 - w_;  // x[s], s = i + 1 - w, its first value
  const double f = f_;
  double K = K_, S1 = S1_, S2 = S2_, sum = sum_;
  std::int64_t counter = counter_;
  double held = 0.0;  // the variance of an even position, waiting for its neighbour's
  for (std::size_t j = 0; j < count; ++j) {
    const double d = newest[j] - K;
    S1 = S1 + d;
    S2 = S2 + d * d;
    double v = f * S2 - (f * S1) * (f * S1);
    double e = oldest[j] - K;
    S2 = S2 - e * e;
    bool recompute = f * S2 * 1e-6 > v || e * e > S2 * 1e6;
    if (!recompute) {
      --counter;
      recompute = counter <= 0;
    }
    if (recompute) [[unlikely]] {
      const double* first = oldest + j;
      const double* last = newest + j;
      double total = -0.0;
      for (const double* p = first; p <= last; ++p) total = total + *p;
      K = total * f;
      S1 = 0.0;
      S2 = 0.0;
      for (const double* p = first; p <= last; ++p) {
        const double dk = *p - K;
        S1 = S1 + dk;
        S2 = S2 + dk * dk;
      }
      v = f * S2 - (f * S1) * (f * S1);
      if (v < f * S2 * 1e-12) v = 0.0;
      e = *first - K;
      S1 = S1 - e;
      S2 = S2 - e * e;
      counter = refresh_;
    } else {
      S1 = S1 - e;
    }
    if constexpr (Root && !Sums) {
      if ((j & 1) == 0) {
        held = v;
      } else {
        paired_roots(out + j - 1, held, v);
      }
    } else if constexpr (Root) {
      out[j] = std::sqrt(v);
    } else {
      out[j] = v;
    }
    if constexpr (Sums) {
      sum = sum + newest[j];
      sums[j] = sum;
      sum = sum - oldest[j];
    }
  }
  if constexpr (Root && !Sums) {
    if ((count & 1) != 0) out[count - 1] = std::sqrt(held);
  }
  i_ += count;
  K_ = K;
  S1_ = S1;
  S2_ = S2;
  sum_ = sum;
  counter_ = counter;
}

// Cloned for the newer instruction set for its three-operand instructions, which spare the
// register copies the two-operand forms need in this loop; the operations are the same.
KD_SIMD_CLONES void VarianceWindows::variances(std::size_t count, double* var) noexcept {
  run<false, false>(count, var, nullptr);
}

KD_SIMD_CLONES void VarianceWindows::deviations(std::size_t count, double* dev) noexcept {
  run<true, false>(count, dev, nullptr);
}

KD_SIMD_CLONES void VarianceWindows::deviations_and_sums(std::size_t count, double* dev,
                                                         double* sums) noexcept {
  run<true, true>(count, dev, sums);
}

Series rolling_variance(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  if (w < 1 || w > n) return nan_series(n);
  Series out = unfilled_series(n);
  nan_prefix(out, w - 1);
  VarianceWindows(x, w).variances(n - (w - 1), out.data() + (w - 1));
  return out;
}

namespace {

// The rolling extremes by blocks of w positions (van Herk / Gil-Werman): a window [s, i] that is
// not one block whole is the suffix of s's block followed by the prefix of i's block, so every
// window costs one step of each of two running extremes and a combination, whatever the data.
// The running extremes are branch-free chains of one comparison, which keeps the loops fast on
// noisy prices where a monotonic queue mispredicts.
//
// Ties go to the later position ("later index wins", which decides the sign of a zero result):
// `pick(a, b)` keeps `a` only when it is strictly more extreme than `b`, so the later operand is
// always passed second. NaN cells never win: they enter as the identity of the extreme (-inf for
// the largest value, +inf for the smallest), and a window without any number is not written.
template <bool IsMax>
inline double pick(double a, double b) noexcept {
  if constexpr (IsMax) {
    return greater_of(a, b);
  } else {
    return smaller_of(a, b);
  }
}

template <bool IsMax>
constexpr double kNoNumber = IsMax ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();

template <bool IsMax>
inline double number_or_none(double v) noexcept {
  return v == v ? v : kNoNumber<IsMax>;
}

bool holds_nan(std::span<const double> x) noexcept { return extremes_detail::holds_nan(x.data(), x.size()); }

// Suffix extremes of the block [b, e) by offset, for the windows that end in the next block;
// offset w holds the identity, so the window that is a block whole needs no special case.
template <bool IsMax, class Number>
void block_suffix(std::span<const double> x, std::size_t b, std::size_t e, Number number, double* suffix) {
  double q = kNoNumber<IsMax>;
  for (std::size_t j = e; j-- > b;) {
    q = pick<IsMax>(number(x[j]), q);
    suffix[j - b] = q;
  }
}

template <bool IsMax>
Series rolling_extreme(std::span<const double> x, std::size_t w, std::size_t min_periods) {
  const std::size_t n = x.size();
  const std::size_t m = std::max<std::size_t>(min_periods, 1);
  if (w < 1 || w > n || m > w) return nan_series(n);
  // Every cell is written once, the quiet NaN where a window holds fewer than m numbers.
  Series out = unfilled_series(n);
  std::vector<double> suffix(w + 1, kNoNumber<IsMax>);
  if (!holds_nan(x)) {
    // Every window holds min(i + 1, w) numbers.
    auto same = [](double v) { return v; };
    for (std::size_t b = 0; b < n; b += w) {
      const std::size_t e = n - b > w ? b + w : n;
      double p = kNoNumber<IsMax>;
      if (b == 0) {
        for (std::size_t i = 0; i < e; ++i) {
          p = pick<IsMax>(p, x[i]);
          out[i] = i + 1 >= m ? p : kNaN;
        }
      } else {
        const double* earlier = suffix.data() + 1;  // the window ending at b + k starts at offset k + 1
        for (std::size_t i = b; i < e; ++i) {
          p = pick<IsMax>(p, x[i]);
          out[i] = pick<IsMax>(earlier[i - b], p);
        }
      }
      if (e < n) block_suffix<IsMax>(x, b, e, same, suffix.data());
    }
    return out;
  }
  std::size_t count = 0;
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = n - b > w ? b + w : n;
    double p = kNoNumber<IsMax>;
    for (std::size_t i = b; i < e; ++i) {
      p = pick<IsMax>(p, number_or_none<IsMax>(x[i]));
      if (!std::isnan(x[i])) ++count;
      if (i >= w && !std::isnan(x[i - w])) --count;
      // The window [i + 1 - w, i] is [0, i] in the first block; otherwise it starts at offset
      // i + 1 - b of the previous block (offset w: this block whole).
      const double r = b == 0 ? p : pick<IsMax>(suffix[i + 1 - b], p);
      out[i] = count >= m ? r : kNaN;
    }
    if (e < n) block_suffix<IsMax>(x, b, e, number_or_none<IsMax>, suffix.data());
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

std::optional<Series> midprice_series(std::span<const double> high, std::span<const double> low,
                                      std::size_t length) {
  if (high.size() < length || low.size() < length) return std::nullopt;
  // Every cell is written, the quiet NaN included.
  Series out = unfilled_series(std::min(high.size(), low.size()));
  double* const mid = out.data();
  rolling_max_min(high, low, length, [mid](std::size_t i, double hi, double lo) {
    mid[i] = (lo + hi) * 0.5;  // NaN when either extreme is
  });
  return out;
}

namespace extremes_detail {

namespace {

// The positions of a run as doubles: read from a table, since counting them with additions of 1.0
// would be a chain of additions, one addition's latency per cell.
constexpr std::size_t kRunCells = kDoubledArgRun + kDoubledArgWindow;
constexpr auto kRunPositions = [] {
  std::array<double, kRunCells> p{};
  for (std::size_t j = 0; j < kRunCells; ++j) p[j] = static_cast<double>(j);
  return p;
}();

// The extremes of windows of 2L positions are those of the two overlapping or adjoining windows
// of L positions that end L apart, so log2(w) rounds over the run give the windows of w; each
// round is a loop over neighbouring cells that the compiler runs in vector lanes. The earlier
// window is kept only when strictly more extreme, so every round keeps the later of tied
// positions, as the blocks do; and where the two windows overlap, a position of the overlap is
// seen by the later one, so it still wins its ties.
// Inlined into the vector clones of its caller, so that its vectors are theirs.
template <bool IsMax>
__attribute__((always_inline)) inline void doubled_positions(const double* x, std::size_t w,
                                                             std::size_t count, double* since) noexcept {
  double value_a[kRunCells], at_a[kRunCells], value_b[kRunCells], at_b[kRunCells];
  double* const values[2] = {value_a, value_b};
  double* const ats[2] = {at_a, at_b};
  const std::size_t m = count + w - 1;  // cells the run's windows cover
  // Windows of one position: the values themselves, at their own positions.
  const double* value = x;
  const double* at = kRunPositions.data();
  // Written on vectors so that the selections are blends, never branches on the data.
  auto combine = [](const double* v, const double* p, std::size_t lag, std::size_t from, std::size_t to,
                    double* nv, double* np) __attribute__((always_inline)) {
    std::size_t j = from;
    for (; to - j >= 4 && j < to; j += 4) {
      const Lanes earlier = Lanes::load(v + j - lag);
      const Lanes later = Lanes::load(v + j);
      const auto keep_earlier = IsMax ? earlier > later : earlier < later;
      blend(keep_earlier, earlier, later).store(nv + j);
      blend(keep_earlier, Lanes::load(p + j - lag), Lanes::load(p + j)).store(np + j);
    }
    for (; j < to; ++j) {
      const double earlier = v[j - lag];
      const double later = v[j];
      const bool keep_earlier = IsMax ? earlier > later : earlier < later;
      nv[j] = keep_earlier ? earlier : later;
      np[j] = keep_earlier ? p[j - lag] : p[j];
    }
  };
  std::size_t length = 1;  // the windows' length in value/at
  std::size_t round = 0;
  auto next = [&](std::size_t lag, std::size_t from) {
    double* const nv = values[round % 2];
    double* const np = ats[round % 2];
    for (std::size_t j = 0; j < from; ++j) {  // not windows of the new length; kept defined
      nv[j] = value[j];
      np[j] = at[j];
    }
    combine(value, at, lag, from, m, nv, np);
    value = nv;
    at = np;
    ++round;
  };
  for (; 2 * length <= w; length *= 2) next(length, length);
  if (length < w) next(w - length, w - 1);
  // The window ending at cell w - 1 + k belongs to output k.
  for (std::size_t k = 0; k < count; ++k) since[k] = kRunPositions[w - 1 + k] - at[w - 1 + k];
}

}  // namespace

KD_SIMD_CLONES void arg_max_min_doubled(const double* hi, const double* lo, std::size_t w, std::size_t first,
                                        std::size_t count, double* since_high, double* since_low) noexcept {
  doubled_positions<true>(hi + (first + 1 - w), w, count, since_high);
  doubled_positions<false>(lo + (first + 1 - w), w, count, since_low);
}

}  // namespace extremes_detail

}  // namespace kd::kernels
