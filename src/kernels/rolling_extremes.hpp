// The largest value of one series and the smallest of another over the same window, in one pass.
//
// Channel indicators need both extremes of every window and then combine them at once. Computed
// by rolling_max and rolling_min, that is two kernels with two pre-filled result arrays and a
// third pass to combine them; here both extremes come from one walk over the blocks and every
// position is reported, the quiet NaN included, so a caller writes each result cell once into an
// unfilled series. It either combines the extremes cell by cell as they come (rolling_max_min) or
// gets them a run of a hundred cells or so at a time (rolling_max_min_runs), so that a costly
// combination (a division) works on many cells at once.
//
// The values are those of rolling_max(high, w, w) and rolling_min(low, w, w): the same blocks, the
// same comparisons in the same order, so the same tie rule (the later position wins, which
// decides the sign of a zero result) and the same NaN rule (a window holding a NaN has no value).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kd::kernels {

// Cells of a run: about this many, or one block when the window is longer. A run is looked at for
// NaN cells just before its walk, while it is in the first level of cache. Measured: runs of 512
// cells were 15-25% slower on million-row series, runs of 64 no faster than these.
inline constexpr std::size_t kExtremesRun = 128;

namespace extremes_detail {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The extremes take `a` only when strictly more extreme than `b` (greater_of and smaller_of): the
// later operand goes second, so it wins ties.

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
      : hi_(hi),
        lo_(lo),
        n_(n),
        w_(w),
        suffix_high_(w + 1, -kInf),
        suffix_low_(w + 1, kInf),
        ready_high_(w - 1),
        ready_low_(w - 1) {}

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
          ph = greater_of(ph, hi[i]);
          pl = smaller_of(pl, lo[i]);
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
          ph = greater_of(ph, hi[i]);
          pl = smaller_of(pl, lo[i]);
          emit(i, greater_of(eh[i - b], ph), smaller_of(el[i - b], pl));
        }
      }
      if (end == n_) break;
      double qh = -kInf, ql = kInf;
      for (std::size_t j = end; j-- > b;) {
        qh = greater_of(hi[j], qh);
        ql = smaller_of(lo[j], ql);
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

// The runs of whole blocks over [0, n), n the shorter length: put(i, largest, smallest) for each
// position in order, then done(first, count) once a run is complete. A run holds at most
// max(kExtremesRun, w) positions and at most n.
template <class Put, class Done>
void walk_runs(std::span<const double> high, std::span<const double> low, std::size_t w, Put& put,
               Done& done) {
  const std::size_t n = std::min(high.size(), low.size());
  if (w < 1 || w > n) {
    for (const auto [b, e] : kernels::blocks(0, n, kExtremesRun)) {
      for (std::size_t i = b; i < e; ++i) put(i, kNaN, kNaN);
      done(b, e - b);
    }
    return;
  }
  // Each run is looked at for NaN cells just before its walk, while it is in cache, rather than
  // both series in a pass of their own.
  const std::size_t run = std::max<std::size_t>(1, kExtremesRun / w) * w;
  MaxMinWalk walk(high.data(), low.data(), n, w);
  for (const auto [b, e] : kernels::blocks(0, n, run)) {
    if (walk.clean(b, e)) {
      walk.blocks<false>(b, e, put);
    } else {
      walk.blocks<true>(b, e, put);
    }
    done(b, e - b);
  }
}

// Windows up to this long, on series without a NaN, have the positions of their extremes found by
// rounds of doubling (see rolling.cpp), in runs of kDoubledArgRun windows: about log2(w) vector
// rounds per run against the blocks' two serial walks of about twenty scalar instructions per
// position (measured at 15 positions: 5.4 ns a row by blocks, 3.7 by doubling).
inline constexpr std::size_t kDoubledArgWindow = 64;
inline constexpr std::size_t kDoubledArgRun = 256;

// The distances of rolling_arg_max_min for the windows ending at i in [first, first + count),
// count at most kDoubledArgRun, on series without a NaN and with first >= w - 1, so that every
// window holds w numbers: since_high[k] and since_low[k] belong to i = first + k.
void arg_max_min_doubled(const double* hi, const double* lo, std::size_t w, std::size_t first,
                         std::size_t count, double* since_high, double* since_low) noexcept;

// The positions of the largest of one series and the smallest of another over the same window,
// in one walk over the blocks: the same blocks and comparisons as rolling_max and rolling_min, and
// their tie rule (the later position wins), each position carried beside its value by a mask, not a branch,
// so that no branch depends on the data. Checked false only when neither series holds a NaN.
template <bool Checked, class Put>
void arg_max_min_blocks(const double* hi, const double* lo, std::size_t n, std::size_t w, Put& put) {
  auto later_unless_larger = [](double a, double b, std::size_t a_at, std::size_t b_at) noexcept {
    const std::size_t mask = std::size_t{0} - static_cast<std::size_t>(a > b);
    return b_at ^ ((a_at ^ b_at) & mask);
  };
  auto later_unless_smaller = [](double a, double b, std::size_t a_at, std::size_t b_at) noexcept {
    const std::size_t mask = std::size_t{0} - static_cast<std::size_t>(a < b);
    return b_at ^ ((a_at ^ b_at) & mask);
  };
  auto high_number = [](double v) { return Checked && v != v ? -kInf : v; };
  auto low_number = [](double v) { return Checked && v != v ? kInf : v; };
  // A distance below w, exact as a signed count; the quiet NaN before a window of w numbers.
  auto since = [](std::size_t i, std::size_t at, std::size_t ready) {
    return i >= ready ? static_cast<double>(static_cast<std::int64_t>(i - at)) : kNaN;
  };
  // Suffixes of the previous block by offset; offset w holds the identity.
  std::vector<double> suffix_high(w + 1, -kInf), suffix_low(w + 1, kInf);
  std::vector<std::size_t> suffix_high_at(w + 1, 0), suffix_low_at(w + 1, 0);
  std::size_t ready_high = w - 1, ready_low = w - 1;
  for (std::size_t b = 0; b < n; b += w) {
    const std::size_t e = n - b > w ? b + w : n;
    double ph = -kInf, pl = kInf;
    std::size_t ph_at = b, pl_at = b;
    for (std::size_t i = b; i < e; ++i) {
      const double h = high_number(hi[i]);
      const double l = low_number(lo[i]);
      if constexpr (Checked) {
        if (hi[i] != hi[i]) ready_high = i + w;
        if (lo[i] != lo[i]) ready_low = i + w;
      }
      ph_at = later_unless_larger(ph, h, ph_at, i);
      ph = greater_of(ph, h);
      pl_at = later_unless_smaller(pl, l, pl_at, i);
      pl = smaller_of(pl, l);
      std::size_t rh_at = ph_at, rl_at = pl_at;
      if (b != 0) {
        const std::size_t k = i + 1 - b;
        rh_at = later_unless_larger(suffix_high[k], ph, suffix_high_at[k], ph_at);
        rl_at = later_unless_smaller(suffix_low[k], pl, suffix_low_at[k], pl_at);
      }
      put(i, since(i, rh_at, ready_high), since(i, rl_at, ready_low));
    }
    if (e == n) break;
    double qh = -kInf, ql = kInf;
    std::size_t qh_at = e - 1, ql_at = e - 1;
    for (std::size_t j = e; j-- > b;) {
      const double h = high_number(hi[j]);
      const double l = low_number(lo[j]);
      qh_at = later_unless_larger(h, qh, j, qh_at);
      qh = greater_of(h, qh);
      ql_at = later_unless_smaller(l, ql, j, ql_at);
      ql = smaller_of(l, ql);
      suffix_high[j - b] = qh;
      suffix_high_at[j - b] = qh_at;
      suffix_low[j - b] = ql;
      suffix_low_at[j - b] = ql_at;
    }
  }
}

}  // namespace extremes_detail

// Calls put(i, largest, smallest) for every i in [0, n), in order, with n the shorter length:
// `largest` is the largest of high and `smallest` the smallest of low over the window of w
// positions ending at i, each the quiet NaN when its window is incomplete or holds a NaN.
template <class Put>
void rolling_max_min(std::span<const double> high, std::span<const double> low, std::size_t w, Put&& put) {
  auto done = [](std::size_t, std::size_t) {};
  extremes_detail::walk_runs(high, low, w, put, done);
}

// The same extremes a run at a time: put_run(first, largest, smallest, count) for consecutive
// runs of at most max(kExtremesRun, w) positions, with largest[k] and smallest[k] those of
// position first + k; the arrays are valid during the call.
template <class PutRun>
void rolling_max_min_runs(std::span<const double> high, std::span<const double> low, std::size_t w,
                          PutRun&& put_run) {
  const std::size_t cells = std::min(std::min(high.size(), low.size()), std::max(kExtremesRun, w));
  const auto largest = std::make_unique_for_overwrite<double[]>(cells);
  const auto smallest = std::make_unique_for_overwrite<double[]>(cells);
  double* const h = largest.get();
  double* const l = smallest.get();
  std::size_t first = 0;
  auto put = [h, l, &first](std::size_t i, double hv, double lv) {
    h[i - first] = hv;
    l[i - first] = lv;
  };
  auto done = [&](std::size_t b, std::size_t count) {
    put_run(b, static_cast<const double*>(h), static_cast<const double*>(l), count);
    first = b + count;
  };
  extremes_detail::walk_runs(high, low, w, put, done);
}

// Calls put(i, since_high, since_low) for every i in [0, n), in order, with n the shorter length:
// the distances from i back to the position of the largest of high and of the smallest of low over
// the window of w positions ending at i (the later position on ties), as doubles, each the quiet
// NaN when its window is incomplete or holds a NaN.
template <class Put>
void rolling_arg_max_min(std::span<const double> high, std::span<const double> low, std::size_t w,
                         Put&& put) {
  const std::size_t n = std::min(high.size(), low.size());
  if (w < 1 || w > n) {
    for (std::size_t i = 0; i < n; ++i) put(i, kNaN, kNaN);
    return;
  }
  if (extremes_detail::holds_nan(high.data(), low.data(), n)) {
    extremes_detail::arg_max_min_blocks<true>(high.data(), low.data(), n, w, put);
  } else {
    extremes_detail::arg_max_min_blocks<false>(high.data(), low.data(), n, w, put);
  }
}

// The same distances a run at a time: put_run(first, since_high, since_low, count) for
// consecutive runs of positions; the arrays are valid during the call.
template <class PutRun>
void rolling_arg_max_min_runs(std::span<const double> high, std::span<const double> low, std::size_t w,
                              PutRun&& put_run) {
  const std::size_t n = std::min(high.size(), low.size());
  if (w >= 1 && w <= std::min(n, extremes_detail::kDoubledArgWindow) &&
      !extremes_detail::holds_nan(high.data(), low.data(), n)) {
    // The doubling rounds find the later of tied positions too, so the distances are those of
    // the blocks.
    constexpr std::size_t kCells = extremes_detail::kDoubledArgRun;
    double since_high[kCells], since_low[kCells];
    for (std::size_t i = 0; i + 1 < w; i += kCells) {
      const std::size_t count = std::min(kCells, w - 1 - i);
      std::fill_n(since_high, count, kNaN);
      std::fill_n(since_low, count, kNaN);
      put_run(i, static_cast<const double*>(since_high), static_cast<const double*>(since_low), count);
    }
    for (std::size_t b = w - 1; b < n; b += kCells) {
      const std::size_t count = n - b > kCells ? kCells : n - b;
      extremes_detail::arg_max_min_doubled(high.data(), low.data(), w, b, count, since_high, since_low);
      put_run(b, static_cast<const double*>(since_high), static_cast<const double*>(since_low), count);
    }
    return;
  }
  // Otherwise by the blocks, in runs of one position.
  rolling_arg_max_min(high, low, w, [&](std::size_t i, double since_high, double since_low) {
    put_run(i, static_cast<const double*>(&since_high), static_cast<const double*>(&since_low),
            std::size_t{1});
  });
}

}  // namespace kd::kernels
