// The largest value of one series and the smallest of another over the same window, in one pass.
//
// Channel indicators need both extremes of every window and then combine them at once. Computed
// by rolling_max and rolling_min, that is two kernels with two pre-filled result arrays and a
// third pass to combine them; here both extremes come from one walk over the blocks, in runs of a
// hundred cells or so. A caller appends each run to its results (append_cells) instead of
// pre-filling whole arrays, and either combines the extremes cell by cell as they come
// (rolling_max_min) or gets them a run at a time (rolling_max_min_runs), so that a costly
// combination (a division) works on many cells at once.
//
// The values are those of rolling_max(high, w, w) and rolling_min(low, w, w): the same blocks, the
// same comparisons in the same order, so the same tie rule (the later position wins, which
// decides the sign of a zero result) and the same NaN rule (a window holding a NaN has no value).
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd::kernels {

// Cells of a run: about this many, or one block when the window is longer. Short runs keep the
// appending of result cells (whose memory is often not in cache: it is first touched there)
// interleaved with the walk, so that their misses overlap with its work; runs of 512 cells made
// million-row series about a third slower.
inline constexpr std::size_t kExtremesRun = 128;

namespace extremes_detail {

constexpr double kInf = std::numeric_limits<double>::infinity();

// `a` only when strictly more extreme than `b`: the later operand goes second, so it wins ties.
inline double larger(double a, double b) noexcept { return a > b ? a : b; }
inline double smaller(double a, double b) noexcept { return a < b ? a : b; }

// Whether a series holds a NaN. The compiler does not vectorise a scalar `x != x` test, and turns
// a generic vector one back into scalar moves, so on x86-64 it is written for SSE2.
inline bool holds_nan(const double* x, std::size_t n) noexcept {
  std::size_t i = 0;
  bool found = false;
#if defined(__SSE2__)
  __m128d any = _mm_setzero_pd();
  for (; n - i >= 4; i += 4) {
    any = _mm_or_pd(any, _mm_cmpunord_pd(_mm_loadu_pd(x + i), _mm_loadu_pd(x + i + 2)));
  }
  found = _mm_movemask_pd(any) != 0;
#endif
  for (; i < n; ++i) found |= x[i] != x[i];
  return found;
}

// Whether either series holds a NaN, the same way.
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
// not one block whole is the suffix of the previous block followed by the prefix of its own. The
// walk carries the suffixes of the last block and, for each series, the first position whose
// window holds no NaN.
//
// NaN cells need no identity here: a NaN only ever reaches the prefix and suffix values of windows
// that hold it (a prefix restarts after it, a suffix skips it), and those windows report the quiet
// NaN. So the values of the other windows are those of the series without its NaN cells, by the
// same comparisons in the same order.
class MaxMinWalk {
 public:
  MaxMinWalk(const double* hi, const double* lo, std::size_t n, std::size_t w)
      : hi_(hi), lo_(lo), n_(n), w_(w), suffix_high_(w + 1, -kInf), suffix_low_(w + 1, kInf),
        ready_high_(w - 1), ready_low_(w - 1) {}

  // Whether every window ending in [b, e) holds w numbers and no cell there is NaN: then the
  // run needs no look at NaN cells.
  bool clean(std::size_t b, std::size_t e) const noexcept {
    return ready_high_ <= b && ready_low_ <= b && !holds_nan(hi_ + b, lo_ + b, e - b);
  }

  // Calls put(i, largest, smallest) for the positions of the blocks from b (a block's start) to
  // e (a block's end or n), in order. Checked false only where clean(b, e).
  template <bool Checked, class Put>
  void blocks(std::size_t b, std::size_t e, Put& put) {
    const double* hi = hi_;
    const double* lo = lo_;
    const std::size_t w = w_;
    double* suffix_high = suffix_high_.data();
    double* suffix_low = suffix_low_.data();
    std::size_t ready_high = ready_high_, ready_low = ready_low_;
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
    for (; b < e; b += w) {
      const std::size_t end = e - b > w ? b + w : e;
      double ph = -kInf, pl = kInf;
      if (b == 0) {
        for (std::size_t i = 0; i < end; ++i) {
          note_nan(i);
          ph = larger(ph, hi[i]);
          pl = smaller(pl, lo[i]);
        }
        for (std::size_t i = 0; i + 1 < end; ++i) put(i, kNaN, kNaN);
        emit(end - 1, ph, pl);
      } else {
        // The window ending at b + k starts at offset k + 1 of the previous block; offset w
        // holds the identity, so a window that is one block whole needs no special case.
        const double* eh = suffix_high + 1;
        const double* el = suffix_low + 1;
#pragma GCC unroll 2
        for (std::size_t i = b; i < end; ++i) {
          note_nan(i);
          ph = larger(ph, hi[i]);
          pl = smaller(pl, lo[i]);
          emit(i, larger(eh[i - b], ph), smaller(el[i - b], pl));
        }
      }
      if (end == n_) break;
      double qh = -kInf, ql = kInf;
      for (std::size_t j = end; j-- > b;) {
        qh = larger(hi[j], qh);
        ql = smaller(lo[j], ql);
        suffix_high[j - b] = qh;
        suffix_low[j - b] = ql;
      }
    }
    ready_high_ = ready_high;
    ready_low_ = ready_low;
  }

 private:
  const double* hi_;
  const double* lo_;
  std::size_t n_, w_;
  std::vector<double> suffix_high_, suffix_low_;
  std::size_t ready_high_, ready_low_;
};

}  // namespace extremes_detail

// For consecutive runs of positions that cover [0, n) in order, with n the shorter length, calls
// start(first, count) and then put(i, largest, smallest) for every position i of the run, in
// order: `largest` is the largest of high and `smallest` the smallest of low over the window of w
// positions ending at i, each the quiet NaN when its window is incomplete or holds a NaN. A run
// holds at most max(kExtremesRun, w) positions.
template <class Start, class Put>
void rolling_max_min(std::span<const double> high, std::span<const double> low, std::size_t w, Start&& start,
                     Put&& put) {
  const std::size_t n = std::min(high.size(), low.size());
  if (w < 1 || w > n) {
    for (std::size_t first = 0; first < n; first += kExtremesRun) {
      const std::size_t count = std::min(kExtremesRun, n - first);
      start(first, count);
      for (std::size_t i = first; i < first + count; ++i) put(i, kNaN, kNaN);
    }
    return;
  }
  // Runs are whole blocks. Each is looked at for NaN cells just before its walk, while it is
  // still in cache, rather than both series in a pass of their own.
  const std::size_t run = std::max<std::size_t>(1, kExtremesRun / w) * w;
  extremes_detail::MaxMinWalk walk(high.data(), low.data(), n, w);
  for (std::size_t b = 0; b < n; b += run) {
    const std::size_t e = n - b > run ? b + run : n;
    start(b, e - b);
    if (walk.clean(b, e)) {
      walk.blocks<false>(b, e, put);
    } else {
      walk.blocks<true>(b, e, put);
    }
  }
}

// The same extremes a run at a time: put(first, largest, smallest, count), with largest[k] and
// smallest[k] those of position first + k, the arrays valid during the call.
template <class PutRun>
void rolling_max_min_runs(std::span<const double> high, std::span<const double> low, std::size_t w,
                          PutRun&& put_run) {
  const std::size_t n = std::min(high.size(), low.size());
  const std::size_t cells = std::min(n, std::max(kExtremesRun, w));
  const auto largest = std::make_unique_for_overwrite<double[]>(cells);
  const auto smallest = std::make_unique_for_overwrite<double[]>(cells);
  std::size_t run_first = 0, run_count = 0;
  auto flush = [&] {
    if (run_count > 0) put_run(run_first, static_cast<const double*>(largest.get()),
                               static_cast<const double*>(smallest.get()), run_count);
  };
  double* h = largest.get();
  double* l = smallest.get();
  rolling_max_min(
      high, low, w,
      [&](std::size_t first, std::size_t count) {
        flush();
        run_first = first;
        run_count = count;
        h = largest.get();
        l = smallest.get();
      },
      [&](std::size_t, double hv, double lv) {
        *h++ = hv;
        *l++ = lv;
      });
  flush();
}

// Appends count cells to a series whose capacity was reserved ahead and returns the first of
// them: a result built run by run is written once, not pre-filled and then overwritten.
inline double* append_cells(Series& out, std::size_t count) {
  const std::size_t at = out.size();
  out.resize(at + count);
  return out.data() + at;
}

}  // namespace kd::kernels
