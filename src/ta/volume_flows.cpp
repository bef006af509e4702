#include "ta/volume_flows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "common/error.hpp"
#include "common/fma_clones.hpp"

namespace kd::ta {

namespace {

void require_same_length(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes) {
    if (s != n) throw InternalFault("volume flow over columns of different lengths");
  }
}

}  // namespace

namespace {


using Lanes = double __attribute__((vector_size(32)));  // four rows

// Money flow volumes of rows [from, to) into out[from, to): ((close - low) - (high - close)) /
// range * volume where the range high - low is positive, else 0. Four rows per step, each by
// exactly the operations of the scalar tail (the quotient is computed in every lane and kept only
// where the range is positive), so the divisions of neighbouring rows overlap instead of queueing.
KD_SIMD_CLONES void money_flow_volumes(const double* high, const double* low, const double* close,
                                       const double* volume, std::size_t from, std::size_t to,
                                       double* __restrict out) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  std::size_t t = from;
  for (; to - t >= 4; t += 4) {
    Lanes h, l, c, v;
    std::memcpy(&h, high + t, sizeof h);
    std::memcpy(&l, low + t, sizeof l);
    std::memcpy(&c, close + t, sizeof c);
    std::memcpy(&v, volume + t, sizeof v);
    const Lanes range = h - l;
    const Lanes flow = ((c - l) - (h - c)) / range * v;
    const Lanes kept = range > zero ? flow : zero;
    std::memcpy(out + t, &kept, sizeof kept);
  }
  for (; t < to; ++t) {
    const double range = high[t] - low[t];
    out[t] = range > 0.0 ? ((close[t] - low[t]) - (high[t] - close[t])) / range * volume[t] : 0.0;
  }
}

}  // namespace

Series money_flow_volume(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                         std::span<const double> volume) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size()});
  Series out = kernels::unfilled_series(n);  // every cell is written
  money_flow_volumes(high.data(), low.data(), close.data(), volume.data(), 0, n, out.data());
  return out;
}

Series ad_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                 std::span<const double> volume) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size()});
  // The running total of the money flow volumes, a block of rows at a time: the block's flows
  // are written where the totals go, then added up in row order. Every cell is written. Short
  // blocks measured best (32 rows: a third faster than one row at a time; 1,024 rows slower than
  // one at a time on a million rows, the two passes then fighting over the memory stream).
  constexpr std::size_t kBlock = 32;
  Series out = kernels::unfilled_series(n);
  double ad = 0.0;
  for (std::size_t from = 0; from < n; from += kBlock) {
    const std::size_t to = std::min(n, from + kBlock);
    money_flow_volumes(high.data(), low.data(), close.data(), volume.data(), from, to, out.data());
    for (std::size_t t = from; t < to; ++t) {
      ad = ad + out[t];
      out[t] = ad;
    }
  }
  return out;
}

Series vwap_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   std::span<const double> volume, std::span<const double> group) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size(), group.size()});
  Series out = kernels::nan_series(n);
  struct Sums {
    double price_volume = 0.0;
    double volume = 0.0;
  };
  // Periods are told apart by the bits of their group value. When every change of period moves
  // to a strictly larger value (the usual ascending period numbers), no period can come back,
  // so the running sums of the current one are all there is to keep; otherwise a table keeps
  // every period's sums, and the previous row's period is kept at hand to spare most searches
  // (the table's elements never move).
  bool ascending = true;
  {
    double prev = kernels::kNaN;
    for (std::size_t t = 0; t < n && ascending; ++t) {
      const double g = group[t];
      if (std::isnan(g)) continue;
      if (!std::isnan(prev) && std::bit_cast<std::uint64_t>(g) != std::bit_cast<std::uint64_t>(prev)) {
        ascending = g > prev;
      }
      prev = g;
    }
  }
  std::unordered_map<std::uint64_t, Sums> sums;
  Sums current;
  Sums* last = nullptr;
  std::uint64_t last_key = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isnan(group[t])) continue;
    const std::uint64_t key = std::bit_cast<std::uint64_t>(group[t]);
    if (last == nullptr || key != last_key) {
      if (ascending) {
        current = Sums{};
        last = &current;
      } else {
        last = &sums[key];
      }
      last_key = key;
    }
    Sums& g = *last;
    const double tp = ((high[t] + low[t]) + close[t]) / 3.0;
    const double pv = tp * volume[t];
    double a = kernels::kNaN, b = kernels::kNaN;
    if (!std::isnan(pv)) {
      g.price_volume = g.price_volume + pv;
      a = g.price_volume;
    }
    if (!std::isnan(volume[t])) {
      g.volume = g.volume + volume[t];
      b = g.volume;
    }
    out[t] = a / b;
  }
  return out;
}

}  // namespace kd::ta
