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

// The walk over blocks of w positions (van Herk / Gil-Werman, as in rolling.cpp): a window that is
// not one block whole is the suffix of the previous block followed by the prefix of its own.
//
// NaN cells need no identity here: a NaN only ever reaches the prefix and suffix values of windows
// that hold it (a prefix restarts after it, a suffix skips it), and those windows report the quiet
// NaN. So the values of the other windows are those of the series without its NaN cells, by the
// same comparisons in the same order. With Checked false the caller has found no NaN at all.
template <bool Checked, class Put>
void max_min_blocks(const double* hi, const double* lo, std::size_t n, std::size_t w, double* suffix_high,
                    double* suffix_low, Put& put) {
  // First position whose window holds no NaN, for each series.
  std::size_t ready_high = w - 1, ready_low = w - 1;
  auto note_nan = [&](std::size_t i) {
    if constexpr (Checked) {
      if (hi[i] != hi[i]) ready_high = i + w;
      if (lo[i] != lo[i]) ready_low = i + w;
    }
  };
  auto emit = [&](std::size_t i, double h, double l) {
    if constexpr (Checked) {
      put(i, i >= ready_high ? h : kNaN, i >= ready_low ? l : kNaN);
    } else {
      put(i, h, l);
    }
  };
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = n - b > w ? b + w : n;
    double ph = -kInf, pl = kInf;
    if (b == 0) {
      for (std::size_t i = 0; i < e; ++i) {
        note_nan(i);
        ph = larger(ph, hi[i]);
        pl = smaller(pl, lo[i]);
      }
      emit(e - 1, ph, pl);
    } else {
      // The window ending at b + k starts at offset k + 1 of the previous block; offset w holds
      // the identity, so a window that is one block whole needs no special case.
      const double* eh = suffix_high + 1;
      const double* el = suffix_low + 1;
#pragma GCC unroll 2
      for (std::size_t i = b; i < e; ++i) {
        note_nan(i);
        ph = larger(ph, hi[i]);
        pl = smaller(pl, lo[i]);
        emit(i, larger(eh[i - b], ph), smaller(el[i - b], pl));
      }
    }
    if (e == n) break;
    double qh = -kInf, ql = kInf;
    for (std::size_t j = e; j-- > b;) {
      qh = larger(hi[j], qh);
      ql = smaller(lo[j], ql);
      suffix_high[j - b] = qh;
      suffix_low[j - b] = ql;
    }
  }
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
  std::vector<double> suffix_high(w + 1, -d::kInf);
  std::vector<double> suffix_low(w + 1, d::kInf);
  if (d::holds_nan(high.data(), low.data(), n)) {
    d::max_min_blocks<true>(high.data(), low.data(), n, w, suffix_high.data(), suffix_low.data(), put);
  } else {
    d::max_min_blocks<false>(high.data(), low.data(), n, w, suffix_high.data(), suffix_low.data(), put);
  }
}

}  // namespace kd::kernels
