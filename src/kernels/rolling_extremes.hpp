// The largest value of one series and the smallest of another over the same window, in one pass.
//
// Channel indicators need both extremes of every window and then combine them at once. Computed
// by rolling_max and rolling_min, that is two kernels with two pre-filled result arrays and a
// third pass to combine them; here both extremes come from one walk over the blocks and go
// straight to the caller's combination, cell after cell, so the caller can append its results
// instead of pre-filling them.
//
// The values are those of rolling_max(high, w, w) and rolling_min(low, w, w): the same blocks, the
// same comparisons in the same order, so the same tie rule (the later position wins, which
// decides the sign of a zero result) and the same NaN rule (a window holding a NaN has no value).
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd::kernels {

namespace extremes_detail {

constexpr double kInf = std::numeric_limits<double>::infinity();

// `a` only when strictly more extreme than `b`: the later operand goes second, so it wins ties.
inline double larger(double a, double b) noexcept { return a > b ? a : b; }
inline double smaller(double a, double b) noexcept { return a < b ? a : b; }

// Whether either series holds a NaN. The compiler does not vectorise a scalar `x != x` test, and
// turns a generic vector one back into scalar moves, so on x86-64 it is written for SSE2.
inline bool holds_nan(const double* a, const double* b, std::size_t n) noexcept {
  std::size_t i = 0;
  bool found = false;
#if defined(__SSE2__)
  __m128d any = _mm_setzero_pd();
  for (; n - i >= 4; i += 4) {
    const __m128d a0 = _mm_loadu_pd(a + i), a1 = _mm_loadu_pd(a + i + 2);
    const __m128d b0 = _mm_loadu_pd(b + i), b1 = _mm_loadu_pd(b + i + 2);
    any = _mm_or_pd(any, _mm_or_pd(_mm_cmpunord_pd(a0, a1), _mm_cmpunord_pd(b0, b1)));
  }
  found = _mm_movemask_pd(any) != 0;
#endif
  for (; i < n; ++i) found |= a[i] != a[i] || b[i] != b[i];
  return found;
}

}  // namespace extremes_detail

// Calls put(i, largest, smallest) for every i in [0, n), in order, with n the shorter length:
// `largest` is the largest of high[i + 1 - w .. i] and `smallest` the smallest of
// low[i + 1 - w .. i], each the quiet NaN when its window is incomplete or holds a NaN.
template <class Put>
void rolling_max_min(std::span<const double> high, std::span<const double> low, std::size_t w, Put&& put) {
  namespace d = extremes_detail;
  const std::size_t n = std::min(high.size(), low.size());
  if (w < 1 || w > n) {
    for (std::size_t i = 0; i < n; ++i) put(i, kNaN, kNaN);
    return;
  }
  for (std::size_t i = 0; i + 1 < w; ++i) put(i, kNaN, kNaN);
  // Suffix extremes of the previous block by offset (see rolling.cpp); offset w holds the
  // identity, so a window that is one block whole needs no special case.
  std::vector<double> suffix_high(w + 1, -d::kInf);
  std::vector<double> suffix_low(w + 1, d::kInf);
  const double* hi = high.data();
  const double* lo = low.data();
  if (!d::holds_nan(hi, lo, n)) {
    for (std::size_t b = 0; b < n; b += w) {
      const std::size_t e = n - b > w ? b + w : n;
      double ph = -d::kInf, pl = d::kInf;
      if (b == 0) {
        for (std::size_t i = 0; i < e; ++i) {
          ph = d::larger(ph, hi[i]);
          pl = d::smaller(pl, lo[i]);
        }
        put(e - 1, ph, pl);
      } else {
        // The window ending at b + k starts at offset k + 1 of the previous block.
        const double* eh = suffix_high.data() + 1;
        const double* el = suffix_low.data() + 1;
        for (std::size_t i = b; i < e; ++i) {
          ph = d::larger(ph, hi[i]);
          pl = d::smaller(pl, lo[i]);
          put(i, d::larger(eh[i - b], ph), d::smaller(el[i - b], pl));
        }
      }
      if (e == n) break;
      double qh = -d::kInf, ql = d::kInf;
      for (std::size_t j = e; j-- > b;) {
        qh = d::larger(hi[j], qh);
        ql = d::smaller(lo[j], ql);
        suffix_high[j - b] = qh;
        suffix_low[j - b] = ql;
      }
    }
    return;
  }
  // NaN cells enter as the identity of their extreme and are counted out of the window.
  auto number_high = [](double v) { return v == v ? v : -d::kInf; };
  auto number_low = [](double v) { return v == v ? v : d::kInf; };
  std::size_t count_high = 0, count_low = 0;
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = n - b > w ? b + w : n;
    double ph = -d::kInf, pl = d::kInf;
    for (std::size_t i = b; i < e; ++i) {
      ph = d::larger(ph, number_high(hi[i]));
      pl = d::smaller(pl, number_low(lo[i]));
      if (hi[i] == hi[i]) ++count_high;
      if (lo[i] == lo[i]) ++count_low;
      if (i >= w) {
        if (hi[i - w] == hi[i - w]) --count_high;
        if (lo[i - w] == lo[i - w]) --count_low;
      }
      if (i + 1 < w) continue;
      const double rh = b == 0 ? ph : d::larger(suffix_high[i + 1 - b], ph);
      const double rl = b == 0 ? pl : d::smaller(suffix_low[i + 1 - b], pl);
      put(i, count_high == w ? rh : kNaN, count_low == w ? rl : kNaN);
    }
    if (e == n) break;
    double qh = -d::kInf, ql = d::kInf;
    for (std::size_t j = e; j-- > b;) {
      qh = d::larger(number_high(hi[j]), qh);
      ql = d::smaller(number_low(lo[j]), ql);
      suffix_high[j - b] = qh;
      suffix_low[j - b] = ql;
    }
  }
}

}  // namespace kd::kernels
