// The volume group: on-balance volume, Chaikin money flow, accumulation/distribution, the
// price-binned volume profile, VWAP, the volume oscillator, force index, ease of movement,
// negative volume index and money flow index. Each indicator's routine, its compute function
// (the checked call to the routine to the result) and the names of its result are together here,
// in table order. Running sums add from the oldest row to the newest; a NaN that enters one stays
// in it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fma_clones.hpp"
#include "common/text.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"
#include "ta/dispatch.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

using kernels::blend;
using kernels::Lanes;
using kernels::nan_series;
using kernels::rolling_sum;

using Span = std::span<const double>;  // a borrowed input series

void require_same_length(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes) {
    if (s != n) throw InternalFault("volume indicator over columns of different lengths");
  }
}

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

// ---- obv -------------------------------------------------------------------------------------

namespace {

// The step a bar adds to the obv total: +volume on a rise, -volume on a fall, and -0.0 otherwise,
// which leaves every total as it is (either zero and a NaN included). Adding -volume gives the
// bits of subtracting volume for every number; a NaN volume, whose sign the subtraction keeps, is
// added as it is. The steps depend on the inputs alone, so they are made four bars at a time off
// the chain of additions, which then costs one addition per bar: rises and falls come at random,
// and a branch on them would be mispredicted half the time.
inline Lanes obv_steps(const double* close, const double* volume, std::size_t t) noexcept {
  const Lanes prev = Lanes::load(close + t - 1);
  const Lanes cur = Lanes::load(close + t);
  const Lanes v = Lanes::load(volume + t);
  const Lanes fall = blend(v != v, v, -v);
  return blend(prev < cur, v, blend(prev > cur, fall, Lanes::all(-0.0)));
}

// The running total of obv over bars [1, n).
KD_SIMD_CLONES void obv_walk(double obv, Span close, Span volume, double* res) {
  const std::size_t n = close.size();
  std::size_t t = 1;
  for (; n - t >= 4; t += 4) {
    const Lanes step = obv_steps(close.data(), volume.data(), t);
    for (std::size_t k = 0; k < 4; ++k) {
      obv = obv + step[k];
      res[t + k] = obv;
    }
  }
  for (; t < n; ++t) {
    const double v = volume[t];
    const double fall = std::isnan(v) ? v : -v;
    const double step = close[t - 1] < close[t] ? v : (close[t - 1] > close[t] ? fall : -0.0);
    obv = obv + step;
    res[t] = obv;
  }
}

KD_ROUTINE std::optional<Series> obv_series(Span close, Span volume) {
  const std::size_t n = close.size();
  if (n == 0) return std::nullopt;
  Series out = kernels::unfilled_series(n);
  out[0] = volume[0];
  obv_walk(volume[0], close, volume, out.data());
  return out;
}

}  // namespace

TaOutcome compute_obv(const Call& call) {
  std::optional<Series> v = obv_series(call.column("close"), call.column("volume"));
  if (!v) return NoResult{};
  return series_result("OBV", category::kVolume, std::move(*v));
}

// ---- cmf -------------------------------------------------------------------------------------

namespace {

// ((close - low) - (high - close)) / (high - low) * volume where high - low > 0, else 0 (also for
// a NaN high or low).
Series money_flow_volume(std::span<const double> high, std::span<const double> low,
                         std::span<const double> close, std::span<const double> volume) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size()});
  Series out = kernels::unfilled_series(n);  // every cell is written
  money_flow_volumes(high.data(), low.data(), close.data(), volume.data(), 0, n, out.data());
  return out;
}

KD_ROUTINE std::optional<Series> cmf_series(Span high, Span low, Span close, Span volume,
                                            std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length > n) return std::nullopt;
  // The ratio is written over the money-flow sums, which need no other copy.
  Series out = rolling_sum(money_flow_volume(high, low, close, volume), length, length);
  const Series s2 = rolling_sum(volume, length, length);
  for (std::size_t t = 0; t < n; ++t) {
    if (t + 1 < length || std::isnan(s2[t])) {
      out[t] = kernels::kNaN;
    } else {
      out[t] = s2[t] == 0.0 ? 0.0 : out[t] / s2[t];
    }
  }
  return out;
}

}  // namespace

TaOutcome compute_cmf(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(cmf_series(call.column("high"), call.column("low"), call.column("close"),
                                         call.column("volume"), length),
                              "CMF", category::kVolume, length);
}

// ---- ad: the running sum of the money flow volume from 0, no warm-up -------------------------

namespace {

KD_ROUTINE Series ad_series(std::span<const double> high, std::span<const double> low,
                            std::span<const double> close, std::span<const double> volume) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size()});
  // The running total of the money flow volumes, a block of rows at a time: the block's flows
  // are written where the totals go, then added up in row order. Every cell is written. Short
  // blocks measured best (32 rows: a third faster than one row at a time; 1,024 rows slower than
  // one at a time on a million rows, the two passes then fighting over the memory stream).
  constexpr std::size_t kBlock = 32;
  Series out = kernels::unfilled_series(n);
  double ad = 0.0;
  for (const auto [from, to] : kernels::blocks(0, n, kBlock)) {
    money_flow_volumes(high.data(), low.data(), close.data(), volume.data(), from, to, out.data());
    for (std::size_t t = from; t < to; ++t) {
      ad = ad + out[t];
      out[t] = ad;
    }
  }
  return out;
}

}  // namespace

TaOutcome compute_ad(const Call& call) {
  return series_result(
      "AD", category::kVolume,
      ad_series(call.column("high"), call.column("low"), call.column("close"), call.column("volume")));
}

// ---- vp: one row per price bin, bins in ascending price order --------------------------------

namespace {

// Bin of a finite close. The quotient is NaN or infinite when the price span overflows or the
// step is subnormal; converting such a value to an integer is undefined, so it is bounded first.
std::size_t profile_bin(double close, double lo, double step, std::size_t width) {
  if (!(step > 0.0)) return 0;
  double q = std::trunc((close - lo) / step);
  if (std::isnan(q)) q = 0.0;
  q = std::clamp(q, 0.0, static_cast<double>(width - 1));
  return static_cast<std::size_t>(q);
}

// One row per price bin, bins in ascending price order.
struct VolumeProfile {
  Series low_close, mean_close, high_close;
  Series pos_volume, neg_volume, neut_volume, total_volume;
};

KD_ROUTINE std::optional<VolumeProfile> volume_profile(Span close, Span volume, std::size_t width) {
  const std::size_t n = close.size();
  if (width == 0 || width > n) return std::nullopt;
  bool any = false;
  double lo = 0.0;
  double hi = 0.0;
  for (double c : close) {
    if (!std::isfinite(c)) continue;
    if (!any || c < lo) lo = c;
    if (!any || c > hi) hi = c;
    any = true;
  }
  if (!any) return std::nullopt;
  const double step = (hi - lo) / static_cast<double>(width);

  VolumeProfile out;
  out.low_close.resize(width);
  out.high_close.resize(width);
  out.mean_close = nan_series(width);
  out.pos_volume.assign(width, 0.0);
  out.neg_volume.assign(width, 0.0);
  out.neut_volume.assign(width, 0.0);
  out.total_volume.assign(width, 0.0);
  for (std::size_t j = 0; j < width; ++j) {
    out.low_close[j] = lo + static_cast<double>(j) * step;
    out.high_close[j] = lo + static_cast<double>(j + 1) * step;
  }
  out.high_close[width - 1] = hi;

  // Per bin: the rising, falling and unchanged volumes side by side, picked by an index rather
  // than a branch (on prices that rise and fall at random a branch is mispredicted every few
  // rows); each sum still takes its rows in order.
  std::vector<double> flows(width * 3, 0.0);
  std::vector<double> close_sum(width, 0.0);
  std::vector<std::size_t> count(width, 0);
  for (std::size_t t = 0; t < n; ++t) {
    const double c = close[t];
    if (!std::isfinite(c)) continue;
    const std::size_t j = profile_bin(c, lo, step, width);
    const double v = std::isnan(volume[t]) ? 0.0 : volume[t];
    // The previous row of the input counts even when it took no part; the first row has none.
    const bool has_prev = t > 0;
    const double prev = has_prev ? close[t - 1] : 0.0;
    const std::size_t rose = static_cast<std::size_t>(has_prev && prev < c);
    const std::size_t fell = static_cast<std::size_t>(has_prev && c < prev);
    double& flow = flows[j * 3 + (2 - 2 * rose - fell)];  // 0 rose, 1 fell, 2 neither
    flow = flow + v;
    close_sum[j] = close_sum[j] + c;
    ++count[j];
  }
  for (std::size_t j = 0; j < width; ++j) {
    out.pos_volume[j] = flows[j * 3];
    out.neg_volume[j] = flows[j * 3 + 1];
    out.neut_volume[j] = flows[j * 3 + 2];
    if (count[j] > 0) out.mean_close[j] = close_sum[j] / static_cast<double>(count[j]);
    out.total_volume[j] = (out.pos_volume[j] + out.neg_volume[j]) + out.neut_volume[j];
  }
  return out;
}

}  // namespace

TaOutcome compute_vp(const Call& call) {
  const std::uint64_t width = call.count("width");
  std::optional<VolumeProfile> vp = volume_profile(call.column("close"), call.column("volume"), width);
  if (!vp) return NoResult{};
  return frame_result("VP" + suffix(width), category::kVolume,
                      columns(float_column("low_close", std::move(vp->low_close)),
                              float_column("mean_close", std::move(vp->mean_close)),
                              float_column("high_close", std::move(vp->high_close)),
                              float_column("pos_volume", std::move(vp->pos_volume)),
                              float_column("neg_volume", std::move(vp->neg_volume)),
                              float_column("neut_volume", std::move(vp->neut_volume)),
                              float_column("total_volume", std::move(vp->total_volume))),
                      Shape::Table);
}

// ---- vwap: the volume-weighted typical price, with running sums kept per group value (compared
// bit for bit, so 0.0 and -0.0 are different groups); a NaN group gives NaN and leaves every sum
// unchanged ----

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
// and answers false at the first change that does not, and true otherwise. Each form is a
// function of its own, not inlined into vwap_series: its sums then stay in registers.
template <bool Table>
__attribute__((noinline)) bool vwap_pass(std::span<const double> high, std::span<const double> low,
                                         std::span<const double> close, std::span<const double> volume,
                                         std::span<const double> group, double* out) {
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

KD_ROUTINE Series vwap_series(std::span<const double> high, std::span<const double> low,
                              std::span<const double> close, std::span<const double> volume,
                              std::span<const double> group) {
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

}  // namespace

TaOutcome compute_vwap(const Call& call) {
  // The anchor only names the result; the periods come from the group column.
  return series_result("VWAP_" + upper_text(call.text("anchor")), category::kOverlap,
                       vwap_series(call.column("high"), call.column("low"), call.column("close"),
                                   call.column("volume"), call.column("group")));
}

// ---- pvo: the two periods are ordered, and the ordered pair names the result -----------------

namespace {

// TA-Lib's TA_IS_ZERO bound: a slow volume average smaller than this in magnitude is zero.
constexpr double kZeroAverage = 1e-14;

struct PvoLines {
  Series pvo, histogram, signal;
  std::size_t fast = 0, slow = 0;  // the two periods, smaller first
};

// The three averages of pvo, carried from row to row.
struct PvoState {
  kernels::EmaStream fast, slow;
  kernels::EmaFromFirstNumber signal;
};

// The line from the two averages: the quiet NaN until both have one.
inline double pvo_line(double ft, double st) noexcept {
  double line = kernels::kNaN;
  if (!std::isnan(ft) && !std::isnan(st)) line = std::fabs(st) < kZeroAverage ? 0.0 : (ft - st) / st * 100.0;
  return line;
}

// Rows [0, m) of volume, once all three averages are past their seeds and each spans at least two
// rows (next() is then update()). The averages are copied in and out so that they stay in
// registers for the whole walk.
KD_FMA_CLONES void pvo_walk(PvoState& state, const double* volume, std::size_t m, double* line,
                            double* signal, double* histogram) {
  PvoState st = state;
  for (std::size_t i = 0; i < m; ++i) {
    const double l = pvo_line(st.fast.update(volume[i]), st.slow.update(volume[i]));
    const double sv = st.signal.update(l);
    line[i] = l;
    signal[i] = sv;
    histogram[i] = l - sv;
  }
  state = st;
}

KD_FMA_CLONES std::optional<PvoLines> pvo_lines(Span volume, std::size_t fast, std::size_t slow,
                                                std::size_t signal) {
  const std::size_t n = volume.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a == 0 || n < b) return std::nullopt;
  // Both averages and the signal in one pass, each value as its own ema_series would give it;
  // every cell written once.
  PvoState st{kernels::EmaStream(a), kernels::EmaStream(b), kernels::EmaFromFirstNumber(signal)};
  PvoLines out;
  out.fast = a;
  out.slow = b;
  out.pvo = kernels::unfilled_series(n);
  out.signal = kernels::unfilled_series(n);
  out.histogram = kernels::unfilled_series(n);
  // Row by row through the seeds (and throughout when an average spans one row), then the rest
  // in one walk.
  const bool steady = a >= 2 && signal >= 2;
  std::size_t t = 0;
  for (; t < n && !(steady && st.fast.seeded() && st.slow.seeded() && st.signal.seeded()); ++t) {
    const double line = pvo_line(st.fast.next(volume[t]), st.slow.next(volume[t]));
    const double sv = st.signal.next(line);
    out.pvo[t] = line;
    out.signal[t] = sv;
    out.histogram[t] = line - sv;
  }
  if (t < n) {
    pvo_walk(st, volume.data() + t, n - t, out.pvo.data() + t, out.signal.data() + t,
             out.histogram.data() + t);
  }
  return out;
}

}  // namespace

TaOutcome compute_pvo(const Call& call) {
  const std::uint64_t signal = call.count("signal");
  std::optional<PvoLines> l =
      pvo_lines(call.column("volume"), call.count("fast"), call.count("slow"), signal);
  if (!l) return NoResult{};
  const std::string sfx = suffix(l->fast, l->slow, signal);
  return frame_result("PVO" + sfx, category::kMomentum,
                      columns(float_column("PVO" + sfx, std::move(l->pvo)),
                              float_column("PVOh" + sfx, std::move(l->histogram)),
                              float_column("PVOs" + sfx, std::move(l->signal))));
}

// ---- efi -------------------------------------------------------------------------------------

namespace {

// The average of the force of bars [t0, t0 + m) (t0 >= 1), copied in and out so that it stays in
// registers for the whole walk.
KD_FMA_CLONES void efi_walk(kernels::EmaFromFirstNumber& average, Span close, Span volume, std::size_t t0,
                            std::size_t m, double* res) {
  kernels::EmaFromFirstNumber a = average;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t t = t0 + i;
    res[i] = a.next((close[t] - close[t - 1]) * volume[t]);
  }
  average = a;
}

KD_ROUTINE std::optional<Series> efi_series(Span close, Span volume, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length >= n) return std::nullopt;
  // The force of each bar averaged from its first number on, in the same pass; the first bar has
  // no force.
  kernels::EmaFromFirstNumber average(length);
  Series out = kernels::unfilled_series(n);
  out[0] = average.next(kernels::kNaN);
  efi_walk(average, close, volume, 1, n - 1, out.data() + 1);
  return out;
}

}  // namespace

TaOutcome compute_efi(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(efi_series(call.column("close"), call.column("volume"), length), "EFI",
                              category::kVolume, length);
}

// ---- eom -------------------------------------------------------------------------------------

namespace {

// Rows per block of eom (its working array holds a block and the window before it).
constexpr std::size_t kEomBlock = 256;

// Arms' ease of movement of a bar (lane by lane, or one) from its high, low and volume and the
// previous bar's high and low: the move of the mid-point per unit of volume over the range. A
// bar with no range or no volume moved nothing per unit of volume.
template <class V>
inline V emv_of(const V& h, const V& l, const V& prev_h, const V& prev_l, const V& volume,
                double divisor) noexcept {
  const V range = h - l;
  const V distance = (h + l) * 0.5 - (prev_h + prev_l) * 0.5;
  const V e = distance / ((volume / divisor) / range);
  return blend((range > 0.0) & (volume > 0.0), e, V{});
}

// The values of bars [from, to) into res[0, to - from), four at a time.
inline void emv_values(Span high, Span low, Span volume, double divisor, std::size_t from, std::size_t to,
                       double* res) noexcept {
  std::size_t x = from;
  for (; x + 4 <= to; x += 4) {
    emv_of(Lanes::load(&high[x]), Lanes::load(&low[x]), Lanes::load(&high[x - 1]), Lanes::load(&low[x - 1]),
           Lanes::load(&volume[x]), divisor)
        .store(&res[x - from]);
  }
  for (; x < to; ++x) res[x - from] = emv_of(high[x], low[x], high[x - 1], low[x - 1], volume[x], divisor);
}

// Four positions of the average from i (i >= w - 1), by sma_series's operations: value v[i + j]
// enters the running sum s, the sum is kept, and v[i + j + 1 - w] leaves; the four quotients are
// taken by one instruction.
inline double averages_of_four(double s, const double* v, std::size_t i, std::size_t w, double wf,
                               double* res) noexcept {
  Lanes sums;
  for (std::size_t j = 0; j < 4; ++j) {
    s = s + v[i + j];
    sums.set(j, s);
    s = s - v[i + j + 1 - w];
  }
  (sums / wf).store(res);
  return s;
}

KD_SIMD_CLONES std::optional<Series> eom_series(Span high, Span low, Span volume, std::size_t length,
                                                double divisor) {
  const std::size_t n = high.size();
  if (length == 0 || length >= n) return std::nullopt;
  const std::size_t w = length;
  const double wf = static_cast<double>(w);
  // The simple moving average of the ease of movement from its first number on (the first bar has
  // none), by sma_series's operations: each value enters one running sum s, and from the first
  // full window on the average s / w is written and the value w - 1 positions back leaves.
  std::size_t k = 1;
  while (k < n && std::isnan(emv_of(high[k], low[k], high[k - 1], low[k - 1], volume[k], divisor))) ++k;
  Series out = kernels::unfilled_series(n);
  if (n - k < w) {
    kernels::nan_prefix(out, n);
    return out;
  }
  const std::size_t first = k + w - 1;  // the first position with a full window
  kernels::nan_prefix(out, first);
  const std::size_t block = std::max(kEomBlock, w);
  std::vector<double> e(block + w);
  double* const held = e.data();
  // The values of the windows before the first full one only enter the sum.
  emv_values(high, low, volume, divisor, k, first, held);
  double s = 0.0;
  for (std::size_t t = k; t < first; ++t) s = s + held[t - k];
  // A block of positions [t0, t1) reads the values of [t0 + 1 - w, t1) (those that leave its
  // windows included); a block at least as long as that look-back keeps the work of forming them
  // again at most twice the block's own. Within a block, four bars' values are formed and their
  // four averages divided at once, beside the running sum's chain of one addition and one
  // subtraction per bar: made one at a time, the divisions take the divider longer than that chain.
  for (std::size_t t0 = first; t0 < n; t0 += block) {
    const std::size_t t1 = std::min(n, t0 + block);
    const std::size_t lo = t0 + 1 - w;  // held[x - lo] is the value of bar x
    // The values of the look-back and of the block's first four bars, then those of the next four
    // bars beside the averages of each four. The sums read values stored an iteration earlier,
    // which the compiler no longer holds in registers: it then keeps the running sum as the first
    // operand of each addition, as sma_series does, and of two NaNs an addition keeps the first.
    const std::size_t ahead = std::min(t1, t0 + 4);
    emv_values(high, low, volume, divisor, lo, ahead, held);
    std::size_t t = t0;
    for (; t + 8 <= t1; t += 4) {
      emv_values(high, low, volume, divisor, t + 4, t + 8, held + (t + 4 - lo));
      s = averages_of_four(s, held, t - lo, w, wf, &out[t]);
    }
    emv_values(high, low, volume, divisor, std::max(ahead, t + 4), t1, held + (std::max(ahead, t + 4) - lo));
    for (; t + 4 <= t1; t += 4) {
      s = averages_of_four(s, held, t - lo, w, wf, &out[t]);
    }
    for (; t < t1; ++t) {
      s = s + held[t - lo];
      out[t] = s / wf;
      s = s - held[t + 1 - w - lo];
    }
  }
  return out;
}

}  // namespace

TaOutcome compute_eom(const Call& call) {
  const std::uint64_t length = call.count("length");
  const NumberParam& divisor = call.number("divisor");
  // close is a required input of the catalog but plays no part in the arithmetic.
  return named_series_or_none(
      eom_series(call.column("high"), call.column("low"), call.column("volume"), length, divisor.as_float()),
      "EOM", category::kVolume, length, divisor);
}

// ---- nvi -------------------------------------------------------------------------------------

namespace {

// Norman Fosback's starting value of the negative volume index.
constexpr double kNviBase = 1000.0;
// Bars per block of nvi (working arrays on the stack).
constexpr std::size_t kNviBlock = 256;

// What a bar multiplies the index by (lane by lane, or one), from its close `cur`, the close
// `base` `length` bars earlier and its volume and the previous bar's: 1 + its rate of change (as
// roc gives it: 0 on a zero base) / 100 on a day on which volume fell and the rate is a finite
// number, else exactly 1, which leaves every value as it is.
template <class V>
inline V nvi_factor(const V& cur, const V& base, const V& volume, const V& prev_volume) noexcept {
  const V r = blend(base == 0.0, V{}, (cur / base - 1.0) * 100.0);
  const V grow = r / 100.0 + 1.0;
  const V one = V{} + 1.0;
  return blend((prev_volume > volume) & (r - r == 0.0), grow, one);  // r - r is 0 only for a finite r
}

// The index over a block from its factors.
double nvi_block(double nvi, const double* factor, std::size_t m, double* res) {
  for (std::size_t i = 0; i < m; ++i) {
    nvi = nvi * factor[i];
    res[i] = nvi;
  }
  return nvi;
}

KD_SIMD_CLONES std::optional<Series> nvi_series(Span close, Span volume, std::size_t length) {
  const std::size_t n = close.size();
  if (length >= n) return std::nullopt;
  Series out = kernels::unfilled_series(n);
  double nvi = kNviBase;
  out[0] = nvi;
  // Block by block: first the factors, in a loop of their own so that neighbouring bars share
  // vector instructions and no branch waits on the volumes, then the index.
  double factor[kNviBlock];
  for (const auto [t0, t1] : kernels::blocks(1, n, kNviBlock)) {
    const std::size_t m = t1 - t0;
    std::size_t i = 0;
    for (; i < m && t0 + i < length; ++i) factor[i] = 1.0;  // no rate of change yet
    for (; i + 4 <= m; i += 4) {
      const std::size_t t = t0 + i;
      nvi_factor(Lanes::load(&close[t]), Lanes::load(&close[t - length]), Lanes::load(&volume[t]),
                 Lanes::load(&volume[t - 1]))
          .store(factor + i);
    }
    for (; i < m; ++i) {
      const std::size_t t = t0 + i;
      factor[i] = nvi_factor(close[t], close[t - length], volume[t], volume[t - 1]);
    }
    nvi = nvi_block(nvi, factor, m, out.data() + t0);
  }
  return out;
}

}  // namespace

TaOutcome compute_nvi(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(nvi_series(call.column("close"), call.column("volume"), length), "NVI",
                              category::kVolume, length);
}

// ---- mfi -------------------------------------------------------------------------------------

namespace {

// TA_IS_ZERO's 1e-14, taken relative to the two typical prices: a change below it is rounding
// noise of the three-price mean, and the bar has no money flow.
constexpr double kFlatTypicalPrice = 1e-14;

// Rows of MFI results per block: the typical prices and flows a block reads live in small
// working arrays instead of row-sized ones.
constexpr std::size_t kMfiBlock = 512;

// MFI of windows whose positive and negative flow sums are p and m (lane by lane, or one).
template <class V>
inline V mfi_of(const V& p, const V& m) noexcept {
  const V zero = V{};  // +0.0 in every lane
  const V total = m + p;
  const V kept = blend(zero > p, zero, p);
  const V q = blend(total < kept, total, kept) / total * 100.0;
  // A sum of no money is 0; a NaN sum leaves the cell unset (the quiet NaN).
  return blend(total <= 0.0, zero, blend(total != total, V{} + kernels::kNaN, q));
}

KD_SIMD_CLONES std::optional<Series> mfi_series(Span high, Span low, Span close, Span volume,
                                                std::size_t length) {
  const std::size_t n = close.size();
  if (length < 2 || length >= n) return std::nullopt;
  const std::size_t w = length;
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, w);
  // Per block of outputs t in [t0, t0 + m): the flows of positions [t0 + 1 - w, t0 + m) (each
  // window's own), made from the typical prices of one position earlier on.
  std::vector<double> tp(kMfiBlock + w), pos(kMfiBlock + w), neg(kMfiBlock + w);
  for (const auto [t0, t1] : kernels::blocks(w, n, kMfiBlock)) {
    const std::size_t m = t1 - t0;
    const std::size_t s = t0 + 1 - w;  // first flow position read (>= 1)
    const std::size_t f = m + w - 1;   // flows in the block
    for (std::size_t j = 0; j <= f; ++j) {
      const std::size_t t = s - 1 + j;
      tp[j] = ((high[t] + low[t]) + close[t]) / 3.0;
    }
    for (std::size_t j = 0; j < f; ++j) {
      // A flat step moves no money; a fall (not a NaN) moves it to the negative side. Written as
      // selections rather than branches: rises and falls alternate at random.
      const double prev = tp[j];
      const double cur = tp[j + 1];
      const double change = cur - prev;
      const bool moved = !((std::fabs(prev) + std::fabs(cur)) * kFlatTypicalPrice >= std::fabs(change));
      const double flow = cur * volume[s + j];
      const bool fell = change < 0.0;
      neg[j] = moved && fell ? flow : 0.0;
      pos[j] = moved && !fell ? flow : 0.0;
    }
    // The flows of every window, summed anew from the oldest, eight windows at a time: lane i of
    // a group adds window i's own flows in its own order, so each sum has the scalar loop's bits.
    double* const res = out.data() + t0;
    std::size_t j = 0;
    for (; j + 8 <= m; j += 8) {
      Lanes p0{}, p1{}, q0{}, q1{};
      for (std::size_t k = 0; k < w; ++k) {
        p0 = p0 + Lanes::load(pos.data() + j + k);
        p1 = p1 + Lanes::load(pos.data() + j + k + 4);
        q0 = q0 + Lanes::load(neg.data() + j + k);
        q1 = q1 + Lanes::load(neg.data() + j + k + 4);
      }
      mfi_of(p0, q0).store(res + j);
      mfi_of(p1, q1).store(res + j + 4);
    }
    for (; j < m; ++j) {
      double p = 0.0, q = 0.0;
      for (std::size_t k = 0; k < w; ++k) {
        p = p + pos[j + k];
        q = q + neg[j + k];
      }
      res[j] = mfi_of(p, q);
    }
  }
  return out;
}

}  // namespace

TaOutcome compute_mfi(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(mfi_series(call.column("high"), call.column("low"), call.column("close"),
                                         call.column("volume"), length),
                              "MFI", category::kVolume, length);
}

}  // namespace kd::ta
