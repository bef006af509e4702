// Moving averages and differences. Each loop keeps the exact order of its additions; the EMA
// update is the only place where a fused multiply-add is used.
#include <algorithm>
#include <cmath>

#include "common/fma_clones.hpp"
#include "common/huge_pages.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"

namespace kd::kernels {

Series filled_series(std::size_t n, double value) {
  Series out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(double));
  out.assign(n, value);
  return out;
}

Series nan_series(std::size_t n) { return filled_series(n, kNaN); }

Series unfilled_series(std::size_t n) {
  Series out = unfilled_values<Series>(n);
  advise_huge_pages(out.data(), n * sizeof(double));
  return out;
}

void nan_prefix(Series& out, std::size_t k) noexcept {
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(k, out.size())), kNaN);
}

IntValues zero_flags(std::size_t n) {
  IntValues out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(std::int64_t));
  out.assign(n, 0);
  return out;
}

std::size_t first_number(std::span<const double> x) {
  std::size_t k = 0;
  while (k < x.size() && std::isnan(x[k])) ++k;
  return k;
}

namespace {

// v[i] = v[i] / d for i in [0, count), several cells per instruction where the processor allows.
KD_SIMD_CLONES void divide_by(double* __restrict v, std::size_t count, double d) {
  for (std::size_t i = 0; i < count; ++i) v[i] = v[i] / d;
}

}  // namespace

Series sma_series(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  if (w < 1 || w > n) return nan_series(n);
  Series out = unfilled_series(n);
  nan_prefix(out, w - 1);
  const double wf = static_cast<double>(w);
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < w; ++i) s = s + x[i];
  // The running sums of a short block first, then their divisions four at a time: the divider
  // then no longer shares each step of the chain of additions.
  constexpr std::size_t kBlock = 128;
  for (const auto [from, to] : blocks(w - 1, n, kBlock)) {
    for (std::size_t i = from; i < to; ++i) {
      s = s + x[i];
      out[i] = s;
      s = s - x[i - w + 1];
    }
    divide_by(out.data() + from, to - from, wf);
  }
  return out;
}

KD_FMA_CLONES Series ema_series(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  if (w == 1) return Series(x.begin(), x.end());
  if (w < 1 || w > n) return nan_series(n);
  Series out = unfilled_series(n);
  nan_prefix(out, w - 1);
  const double wf = static_cast<double>(w);
  double s = 0.0;
  for (std::size_t i = 0; i < w; ++i) s = s + x[i];
  double a = s / wf;
  out[w - 1] = a;
  const double alpha = 2.0 / (wf + 1.0);
  for (std::size_t j = w; j < n; ++j) {
    a = std::fma(x[j] - a, alpha, a);
    out[j] = a;
  }
  return out;
}

Series rma_series(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  if (w < 1 || w > n) return nan_series(n);
  Series out = unfilled_series(n);
  nan_prefix(out, w - 1);
  const double wf = static_cast<double>(w);
  double s = -0.0;
  for (std::size_t i = 0; i < w; ++i) s = s + x[i];
  double a = s / wf;
  out[w - 1] = a;
  const double m = wf + -1.0;
  for (std::size_t j = w; j < n; ++j) {
    a = (a * m + x[j]) / wf;
    out[j] = a;
  }
  return out;
}

Series wma_series(std::span<const double> x, std::size_t w) {
  const std::size_t n = x.size();
  if (w < 1 || w > n) return nan_series(n);
  Series out = unfilled_series(n);
  nan_prefix(out, w - 1);
  const double wf = static_cast<double>(w);
  const double d = ((1.0 + wf) * wf) * 0.5;
  // Summed anew per window (oldest weight 1): the order is part of the result, and a NaN
  // affects only the windows that hold it.
  window_sums(x, w, 0.0, nullptr, out.data());
  for (std::size_t i = w - 1; i < n; ++i) out[i] = out[i] / d;
  return out;
}

Series diff_series(std::span<const double> x, std::size_t k) {
  const std::size_t n = x.size();
  if (k >= n) return nan_series(n);
  Series out = unfilled_series(n);
  nan_prefix(out, k);
  for (std::size_t i = k; i < n; ++i) out[i] = x[i] - x[i - k];
  return out;
}

}  // namespace kd::kernels
