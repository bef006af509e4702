// Sums of every window summed anew, several neighbouring windows at a time. Window t starts at
// t + 1 - w, so at step k the windows of t, t + 1, t + 2, t + 3 read the four consecutive values
// v[t + 1 - w + k .. t + 4 - w + k]: one vector load, one lane per window. Each lane adds its own
// window's values from the oldest, one after the other, which is the scalar loop's order; lanes
// never mix, so every sum has the bits the scalar loop gives.
#include <cstring>

#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"

namespace kd::kernels {

namespace {

using Lanes = double __attribute__((vector_size(32)));  // four doubles

template <bool Plain, bool Weighted>
__attribute__((always_inline)) inline void sums(std::span<const double> v, std::size_t w, double start, double* plain,
                                                double* weighted) {
  const std::size_t n = v.size();
  if (w == 0 || w > n) return;
  const Lanes first = {start, start, start, start};
  std::size_t t = w - 1;
  // Eight windows per step, in two groups of lanes, so that two chains of additions overlap.
  for (; n - t >= 8; t += 8) {
    const double* base = v.data() + (t + 1 - w);
    Lanes p0 = first, p1 = first, q0 = first, q1 = first;
    for (std::size_t k = 0; k < w; ++k) {
      Lanes a, b;
      std::memcpy(&a, base + k, sizeof a);
      std::memcpy(&b, base + k + 4, sizeof b);
      if constexpr (Plain) {
        p0 = p0 + a;
        p1 = p1 + b;
      }
      if constexpr (Weighted) {
        const double kf = static_cast<double>(k + 1);
        const Lanes f = {kf, kf, kf, kf};
        q0 = q0 + f * a;
        q1 = q1 + f * b;
      }
    }
    if constexpr (Plain) {
      std::memcpy(plain + t, &p0, sizeof p0);
      std::memcpy(plain + t + 4, &p1, sizeof p1);
    }
    if constexpr (Weighted) {
      std::memcpy(weighted + t, &q0, sizeof q0);
      std::memcpy(weighted + t + 4, &q1, sizeof q1);
    }
  }
  for (; t < n; ++t) {
    const double* win = v.data() + (t + 1 - w);
    double p = start, q = start;
    for (std::size_t k = 0; k < w; ++k) {
      if constexpr (Plain) p = p + win[k];
      if constexpr (Weighted) q = q + static_cast<double>(k + 1) * win[k];
    }
    if constexpr (Plain) plain[t] = p;
    if constexpr (Weighted) weighted[t] = q;
  }
}

}  // namespace

KD_SIMD_CLONES void window_sums(std::span<const double> v, std::size_t w, double start, double* plain,
                                double* weighted) {
  if (plain != nullptr && weighted != nullptr) {
    sums<true, true>(v, w, start, plain, weighted);
  } else if (plain != nullptr) {
    sums<true, false>(v, w, start, plain, nullptr);
  } else if (weighted != nullptr) {
    sums<false, true>(v, w, start, nullptr, weighted);
  }
}

}  // namespace kd::kernels
