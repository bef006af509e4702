// Sums of every window summed anew, several neighbouring windows at a time. Window t starts at
// t + 1 - w, so at step k the windows of t, t + 1, t + 2, t + 3 read the four consecutive values
// v[t + 1 - w + k .. t + 4 - w + k]: one vector load, one lane per window. Each lane adds its own
// window's values from the oldest, one after the other, which is the scalar loop's order; lanes
// never mix, so every sum has the bits the scalar loop gives.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"

namespace kd::kernels {

namespace {

// `weights` null: the value at offset k of the window weighs k + 1.
template <bool Plain, bool Weighted>
__attribute__((always_inline)) inline void sums(std::span<const double> v, std::size_t w,
                                                const double* weights, double start, double* plain,
                                                double* weighted) {
  const std::size_t n = v.size();
  if (w == 0 || w > n) return;
  const Lanes first = Lanes::all(start);
  std::size_t t = w - 1;
  // Sixteen windows per step, in four groups of lanes, so that four chains of additions overlap
  // (with two, each addition waits on the one before it in its lane for most of its latency).
  // Eight windows per step for what is left, then one at a time.
  for (; n - t >= 16; t += 16) {
    const double* base = v.data() + (t + 1 - w);
    Lanes p0 = first, p1 = first, p2 = first, p3 = first;
    Lanes q0 = first, q1 = first, q2 = first, q3 = first;
    // The weight k + 1 in every lane, counted up by exact additions of 1 (whole numbers far below
    // 2^53): one addition per step where converting k would take two of the units the sums use.
    Lanes ramp{};
    const Lanes one = Lanes::all(1.0);
    for (std::size_t k = 0; k < w; ++k) {
      const Lanes a = Lanes::load(base + k);
      const Lanes b = Lanes::load(base + k + 4);
      const Lanes c = Lanes::load(base + k + 8);
      const Lanes d = Lanes::load(base + k + 12);
      if constexpr (Plain) {
        p0 = p0 + a;
        p1 = p1 + b;
        p2 = p2 + c;
        p3 = p3 + d;
      }
      if constexpr (Weighted) {
        ramp = ramp + one;
        Lanes f = ramp;
        if (weights != nullptr) f = Lanes::all(weights[k]);
        q0 = q0 + f * a;
        q1 = q1 + f * b;
        q2 = q2 + f * c;
        q3 = q3 + f * d;
      }
    }
    if constexpr (Plain) {
      p0.store(plain + t);
      p1.store(plain + t + 4);
      p2.store(plain + t + 8);
      p3.store(plain + t + 12);
    }
    if constexpr (Weighted) {
      q0.store(weighted + t);
      q1.store(weighted + t + 4);
      q2.store(weighted + t + 8);
      q3.store(weighted + t + 12);
    }
  }
  for (; n - t >= 8; t += 8) {
    const double* base = v.data() + (t + 1 - w);
    Lanes p0 = first, p1 = first, q0 = first, q1 = first;
    for (std::size_t k = 0; k < w; ++k) {
      const Lanes a = Lanes::load(base + k);
      const Lanes b = Lanes::load(base + k + 4);
      if constexpr (Plain) {
        p0 = p0 + a;
        p1 = p1 + b;
      }
      if constexpr (Weighted) {
        const double kf = weights != nullptr ? weights[k] : static_cast<double>(k + 1);
        const Lanes f = Lanes::all(kf);
        q0 = q0 + f * a;
        q1 = q1 + f * b;
      }
    }
    if constexpr (Plain) {
      p0.store(plain + t);
      p1.store(plain + t + 4);
    }
    if constexpr (Weighted) {
      q0.store(weighted + t);
      q1.store(weighted + t + 4);
    }
  }
  for (; t < n; ++t) {
    const double* win = v.data() + (t + 1 - w);
    double p = start, q = start;
    for (std::size_t k = 0; k < w; ++k) {
      if constexpr (Plain) p = p + win[k];
      if constexpr (Weighted) q = q + (weights != nullptr ? weights[k] : static_cast<double>(k + 1)) * win[k];
    }
    if constexpr (Plain) plain[t] = p;
    if constexpr (Weighted) weighted[t] = q;
  }
}

}  // namespace

KD_SIMD_CLONES void window_mean_deviation(std::span<const double> v, std::size_t w, double start,
                                          double* mean, double* mad) {
  const std::size_t n = v.size();
  if (w == 0 || w > n) return;
  const double wf = static_cast<double>(w);
  const Lanes first = Lanes::all(start);
  const Lanes width = Lanes::all(wf);
  std::size_t t = w - 1;
  // Sixteen windows per step in four groups of lanes: the sum of each window, its mean, then the
  // sum of the distances to that mean, every lane in its own window's order. Four chains of
  // additions in flight cover an addition's latency, which two did not; eight were no faster,
  // both adders being busy with the distances' two operations per value.
  constexpr std::size_t kGroups = 4;
  for (; n - t >= 4 * kGroups; t += 4 * kGroups) {
    const double* base = v.data() + (t + 1 - w);
    Lanes s[kGroups];
    for (std::size_t g = 0; g < kGroups; ++g) s[g] = first;
    for (std::size_t k = 0; k < w; ++k) {
#pragma GCC unroll 4
      for (std::size_t g = 0; g < kGroups; ++g) s[g] = s[g] + Lanes::load(base + k + 4 * g);
    }
    Lanes m[kGroups], d[kGroups];
    for (std::size_t g = 0; g < kGroups; ++g) {
      m[g] = s[g] / width;
      d[g] = first;
    }
    for (std::size_t k = 0; k < w; ++k) {
#pragma GCC unroll 4
      for (std::size_t g = 0; g < kGroups; ++g) d[g] = d[g] + abs(Lanes::load(base + k + 4 * g) - m[g]);
    }
    for (std::size_t g = 0; g < kGroups; ++g) {
      m[g].store(mean + t + 4 * g);
      (d[g] / width).store(mad + t + 4 * g);
    }
  }
  for (; t < n; ++t) {
    const double* win = v.data() + (t + 1 - w);
    double s = start;
    for (std::size_t k = 0; k < w; ++k) s = s + win[k];
    const double m = s / wf;
    double d = start;
    for (std::size_t k = 0; k < w; ++k) d = d + std::fabs(win[k] - m);
    mean[t] = m;
    mad[t] = d / wf;
  }
}

KD_SIMD_CLONES void window_sums(std::span<const double> v, std::size_t w, double start, double* plain,
                                double* weighted) {
  if (plain != nullptr && weighted != nullptr) {
    sums<true, true>(v, w, nullptr, start, plain, weighted);
  } else if (plain != nullptr) {
    sums<true, false>(v, w, nullptr, start, plain, nullptr);
  } else if (weighted != nullptr) {
    sums<false, true>(v, w, nullptr, start, nullptr, weighted);
  }
}

KD_SIMD_CLONES void window_dot(std::span<const double> v, std::span<const double> weights, double start,
                               double* plain, double* weighted) {
  const std::size_t w = weights.size();
  if (plain != nullptr) {
    sums<true, true>(v, w, weights.data(), start, plain, weighted);
  } else {
    sums<false, true>(v, w, weights.data(), start, nullptr, weighted);
  }
}

namespace {

// Windows per block of linreg.
constexpr std::size_t kLinregBlock = 256;

// The end point of each window's line from its two sums (sums[i] holds y's sum and is
// overwritten). Rows are independent and the pointers never alias, so the compiler may divide
// several rows at once; every row still takes the same operations in the same order.
KD_SIMD_CLONES void regression_ends(double* __restrict sums, const double* __restrict weighted,
                                    std::size_t count, double L, double sx, double sxx, double den) {
  for (std::size_t i = 0; i < count; ++i) {
    const double sy = sums[i];
    const double sxy = weighted[i];
    const double intercept = (sy * sxx - sxy * sx) / den;
    const double slope = (L * sxy - sy * sx) / den;
    sums[i] = slope * L + intercept;
  }
}

}  // namespace

std::optional<Series> linreg_series(std::span<const double> close, std::size_t length) {
  const std::size_t n = close.size();
  if (n < length || length == 0) return std::nullopt;
  const double L = static_cast<double>(length);
  const double sx = (L + 1.0) * (0.5 * L);
  const double sxx = (L * 2.0 + 1.0) * sx / 3.0;
  const double den = sxx * L - sx * sx;
  // Sums of y and of x * y (x = 1..length) of every window, summed anew from -0.0, a block of
  // windows at a time: the block's end points are then made while its sums are in the cache, and
  // the sums of x * y need no row-sized array.
  Series out = unfilled_series(n);
  nan_prefix(out, length - 1);
  // window_sums writes the sum of the window ending at position t of its values to cell t.
  std::vector<double> weighted(std::min(kLinregBlock, n - (length - 1)) + (length - 1));
  for (const auto [t0, t1] : blocks(length - 1, n, kLinregBlock)) {
    const std::size_t count = t1 - t0;
    const std::size_t s0 = t0 + 1 - length;  // the first value of the block's first window
    // Window t of the block's values ends at their position t, which is s0 + t in close.
    window_sums(close.subspan(s0, count + length - 1), length, -0.0, out.data() + s0, weighted.data());
    regression_ends(out.data() + t0, weighted.data() + (length - 1), count, L, sx, sxx, den);
  }
  return out;
}

}  // namespace kd::kernels
