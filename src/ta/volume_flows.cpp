#include "ta/volume_flows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "common/error.hpp"
#include "common/fma_clones.hpp"
#include "kernels/lanes.hpp"

namespace kd::ta {

namespace {

void require_same_length(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes) {
    if (s != n) throw InternalFault("volume flow over columns of different lengths");
  }
}

}  // namespace

namespace {

using kernels::Lanes;

// Money flow volumes of rows [from, to) into out[from, to): ((close - low) - (high - close)) /
// range * volume where the range high - low is positive, else 0. Four rows per step, each by
// exactly the operations of the scalar tail (the quotient is computed in every lane and kept only
// where the range is positive), so the divisions of neighbouring rows overlap instead of queueing.
KD_SIMD_CLONES void money_flow_volumes(const double* high, const double* low, const double* close,
                                       const double* volume, std::size_t from, std::size_t to,
                                       double* __restrict out) {
  const Lanes zero{};
  std::size_t t = from;
  for (; to - t >= 4; t += 4) {
    const Lanes h = Lanes::load(high + t);
    const Lanes l = Lanes::load(low + t);
    const Lanes c = Lanes::load(close + t);
    const Lanes range = h - l;
    const Lanes flow = ((c - l) - (h - c)) / range * Lanes::load(volume + t);
    blend(range > zero, flow, zero).store(out + t);
  }
  for (; t < to; ++t) {
    const double range = high[t] - low[t];
    out[t] = range > 0.0 ? ((close[t] - low[t]) - (high[t] - close[t])) / range * volume[t] : 0.0;
  }
}

}  // namespace

Series money_flow_volume(std::span<const double> high, std::span<const double> low,
                         std::span<const double> close, std::span<const double> volume) {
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
  kernels::for_each_block(0, n, kBlock, [&](std::size_t from, std::size_t to) {
    money_flow_volumes(high.data(), low.data(), close.data(), volume.data(), from, to, out.data());
    for (std::size_t t = from; t < to; ++t) {
      ad = ad + out[t];
      out[t] = ad;
    }
  });
  return out;
}

namespace {

// Rows per block of vwap: its working arrays live on the stack.
constexpr std::size_t kVwapBlock = 64;

// The typical price times the volume of rows [from, to) into pv[0, to - from); rows are
// independent, so the compiler divides several at once, each by the same operations.
KD_SIMD_CLONES void price_volumes(const double* __restrict high, const double* __restrict low,
                                  const double* __restrict close, const double* __restrict volume,
                                  std::size_t from, std::size_t to, double* __restrict pv) {
  for (std::size_t t = from; t < to; ++t) pv[t - from] = ((high[t] + low[t]) + close[t]) / 3.0 * volume[t];
}

// out[i] / den[i] in place; a row without a period holds the quiet NaN over 1, which keeps it.
KD_SIMD_CLONES void quotients(double* __restrict out, const double* __restrict den, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = out[i] / den[i];
}

struct PeriodSums {
  double price_volume = 0.0;
  double volume = 0.0;
};

// vwap of every row into out. Periods are told apart by the bits of their group value. With
// `Table`, a table keeps every period's sums, and the previous row's period is kept at hand to
// spare most searches (the table's elements never move). Without it, only the current period's
// sums are kept, which is all there is to keep when every change of period moves to a strictly
// larger value (the usual ascending period numbers: no period can come back); the pass then stops
// and answers false at the first change that does not, and true otherwise.
template <bool Table>
bool vwap_pass(std::span<const double> high, std::span<const double> low, std::span<const double> close,
               std::span<const double> volume, std::span<const double> group, double* out) {
  const std::size_t n = close.size();
  std::unordered_map<std::uint64_t, PeriodSums> table;
  PeriodSums* last = nullptr;
  bool started = false;
  std::uint64_t last_key = 0;
  double last_group = 0.0;
  // The current period's sums stay in registers, so that each row's additions wait on the previous
  // row's additions alone; they go back to the table as the period changes.
  double price_volume = 0.0, vol = 0.0;
  // A block of rows at a time: the products of the block, then the running sums in row order
  // (the numerators written where the results go, the denominators aside), then the quotients.
  // Made one row at a time, the two divisions of a row take the divider longer than the sums'
  // chains; made for a block, they go several to an instruction.
  double pv[kVwapBlock], den[kVwapBlock];
  for (std::size_t from = 0; from < n; from += kVwapBlock) {
    const std::size_t to = std::min(n, from + kVwapBlock);
    price_volumes(high.data(), low.data(), close.data(), volume.data(), from, to, pv);
    for (std::size_t t = from; t < to; ++t) {
      if (std::isnan(group[t])) {
        out[t] = kernels::kNaN;
        den[t - from] = 1.0;
        continue;
      }
      const std::uint64_t key = std::bit_cast<std::uint64_t>(group[t]);
      if (!started || key != last_key) {
        if constexpr (Table) {
          if (last != nullptr) *last = PeriodSums{price_volume, vol};
          last = &table[key];
          price_volume = last->price_volume;
          vol = last->volume;
        } else {
          if (started && !(group[t] > last_group)) return false;
          price_volume = 0.0;
          vol = 0.0;
        }
        started = true;
        last_key = key;
        last_group = group[t];
      }
      double a = kernels::kNaN, b = kernels::kNaN;
      if (!std::isnan(pv[t - from])) {
        price_volume = price_volume + pv[t - from];
        a = price_volume;
      }
      if (!std::isnan(volume[t])) {
        vol = vol + volume[t];
        b = vol;
      }
      out[t] = a;
      den[t - from] = b;
    }
    quotients(out + from, den, to - from);
  }
  return true;
}

}  // namespace

Series vwap_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   std::span<const double> volume, std::span<const double> group) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size(), group.size()});
  Series out = kernels::unfilled_series(n);  // every cell is written
  // Ascending periods are taken for granted, and the rows are done again with the table when a
  // period turns out to come back or to move down: a first scan to tell would cost the usual
  // case as much as the sums themselves.
  if (!vwap_pass<false>(high, low, close, volume, group, out.data())) {
    vwap_pass<true>(high, low, close, volume, group, out.data());
  }
  return out;
}

}  // namespace kd::ta
