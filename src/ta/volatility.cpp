// The volatility group: Bollinger bands, Keltner channels, average true range, standard
// deviation, Donchian channels, mass index, ulcer index, the two squeezes and the true range. Each
// indicator's routine, its compute function (the checked call to the routine to the result) and
// the names of its result are together here, in table order. Every routine tests its row count
// on entry and computes nothing when the window cannot be filled; cells a routine does not reach
// hold the quiet NaN, either from the series' creation or, for series created unfilled, written
// before the first window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fma_clones.hpp"
#include "kernels/kernels.hpp"
#include "kernels/lanes.hpp"
#include "kernels/rolling_extremes.hpp"
#include "ta/dispatch.hpp"
#include "ta/results.hpp"

namespace kd::ta {

namespace {

using kernels::blend;
using kernels::from_first_number;
using kernels::kNaN;
using kernels::LanePair;
using kernels::Lanes;
using kernels::nan_prefix;
using kernels::nan_series;
using kernels::rolling_max;
using kernels::rolling_min;
using kernels::rolling_sum;
using kernels::sma_series;
using kernels::true_range_series;
using kernels::unfilled_series;
using kernels::VarianceWindows;

using Span = std::span<const double>;  // a borrowed input series

}  // namespace

// ---- bbands ----------------------------------------------------------------------------------

namespace {

struct Bands {
  Series lower, middle, upper, bandwidth, percent;
};

// Positions per block of the band loops: the block's working lines stay in the first-level cache.
constexpr std::size_t kBandsBlock = 64;

struct BandsBlock {
  double dev[kBandsBlock], sum[kBandsBlock];
};

// The five lines of one position from its deviation and the average's sum, for scalars and for
// lanes alike. The percentage is computed everywhere and kept only where the window has a width
// to place the close in (a flat window has none).
template <class V>
inline void band_cells(const V& sum, const V& dev, const V& close, double wf, double k, V& lower, V& middle,
                       V& upper, V& bandwidth, V& percent) noexcept {
  const V mid = sum / wf;
  const V h = dev * k;
  upper = h + mid;
  lower = mid - h;
  const V range = upper - lower;
  const V p = (close - lower) / range;
  middle = mid;
  bandwidth = range / mid * 100.0;
  percent = blend(range > 0.0, p, V{} + kNaN);
}

// The lines of `count` positions, four at a time: every position is computed alone, by the same
// operations as the scalar form, so the lanes give the scalar bits.
KD_SIMD_CLONES void band_lines(const double* close, double wf, double k, std::size_t count,
                               const BandsBlock& b, Bands& out, std::size_t t) {
  double* lo = out.lower.data() + t;
  double* mi = out.middle.data() + t;
  double* up = out.upper.data() + t;
  double* bw = out.bandwidth.data() + t;
  double* pc = out.percent.data() + t;
  std::size_t j = 0;
  for (; count - j >= 4; j += 4) {
    Lanes lower, middle, upper, bandwidth, percent;
    band_cells(Lanes::load(b.sum + j), Lanes::load(b.dev + j), Lanes::load(close + j), wf, k, lower, middle,
               upper, bandwidth, percent);
    lower.store(lo + j);
    middle.store(mi + j);
    upper.store(up + j);
    bandwidth.store(bw + j);
    percent.store(pc + j);
  }
  for (; j < count; ++j) {
    band_cells(b.sum[j], b.dev[j], close[j], wf, k, lo[j], mi[j], up[j], bw[j], pc[j]);
  }
}

// Bands of `k` population deviations around the simple average of `length` closes.
KD_SIMD_CLONES std::optional<Bands> bbands_bands(Span close, std::size_t length, double k) {
  const std::size_t n = close.size();
  if (length == 0 || length > n) return std::nullopt;
  Bands out{unfilled_series(n), unfilled_series(n), unfilled_series(n), unfilled_series(n),
            unfilled_series(n)};
  for (Series* line : {&out.lower, &out.middle, &out.upper, &out.bandwidth, &out.percent}) {
    nan_prefix(*line, length - 1);
  }
  // The deviations and the average's sums come a block at a time from one pass over the windows;
  // the lines of a block are then made together, which the compiler does several at once.
  BandsBlock b;
  VarianceWindows windows(close, length);
  for (const auto [from, to] : kernels::blocks(length - 1, n, kBandsBlock)) {
    windows.deviations_and_sums(to - from, b.dev, b.sum);
    band_lines(close.data() + from, static_cast<double>(length), k, to - from, b, out, from);
  }
  return out;
}

}  // namespace

TaOutcome compute_bbands(const Call& call) {
  const std::uint64_t length = call.count("length");
  const NumberParam& k = call.number("std");
  std::optional<Bands> b = bbands_bands(call.column("close"), length, k.as_float());
  if (!b) return NoResult{};
  const std::string sfx = suffix(length, k);
  return frame_result(
      "BBANDS" + sfx, category::kVolatility,
      columns(float_column("BBL" + sfx, std::move(b->lower)), float_column("BBM" + sfx, std::move(b->middle)),
              float_column("BBU" + sfx, std::move(b->upper)),
              float_column("BBB" + sfx, std::move(b->bandwidth)),
              float_column("BBP" + sfx, std::move(b->percent))));
}

// ---- kc: exponential basis, width the exponential average of the true range whose first bar
// is high - low ----

namespace {

struct Channel {
  Series lower, basis, upper;
};

KD_FMA_CLONES std::optional<Channel> keltner_channel(Span high, Span low, Span close, std::size_t length,
                                                     double scalar) {
  const std::size_t n = close.size();
  if (length == 0 || length >= n) return std::nullopt;
  if (high.size() != n || low.size() != n) {
    throw InternalFault("true range over series of different lengths");
  }
  // The average of close and the average of the range in one pass, each as ema_series gives it;
  // the range of each bar is formed where it is used.
  // Every cell is written below, the warm-up included.
  Channel out{unfilled_series(n), unfilled_series(n), unfilled_series(n)};
  kernels::EmaStream basis(length);
  kernels::EmaFromFirstNumber width(length);
  auto put = [&](std::size_t t, double b, double w) {
    out.basis[t] = b;
    out.lower[t] = b - w * scalar;
    out.upper[t] = w * scalar + b;
  };
  // The first bar has no previous close: its range is high - low.
  put(0, basis.next(close[0]), width.next(high[0] - low[0]));
  std::size_t t = 1;
  for (; t < n && !(length > 1 && basis.seeded() && width.seeded()); ++t) {
    put(t, basis.next(close[t]), width.next(kernels::true_range_at(high, low, close, t)));
  }
  // Both averages seeded: their updates alone, the same operations as next() makes.
  for (; t < n; ++t) {
    put(t, basis.update(close[t]), width.update(kernels::true_range_at(high, low, close, t)));
  }
  return out;
}

}  // namespace

TaOutcome compute_kc(const Call& call) {
  const std::uint64_t length = call.count("length");
  const NumberParam& scalar = call.number("scalar");
  std::optional<Channel> c = keltner_channel(call.column("high"), call.column("low"), call.column("close"),
                                             length, scalar.as_float());
  if (!c) return NoResult{};
  const std::string sfx = suffix(length, scalar);
  return frame_result("KCe" + sfx, category::kVolatility,
                      columns(float_column("KCLe" + sfx, std::move(c->lower)),
                              float_column("KCBe" + sfx, std::move(c->basis)),
                              float_column("KCUe" + sfx, std::move(c->upper))));
}

// ---- atr -------------------------------------------------------------------------------------

namespace {

KD_FMA_CLONES std::optional<Series> atr_series(Span high, Span low, Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length >= n || n < 2) return std::nullopt;
  // The true range is formed where it is used rather than kept in an array of its own.
  Series out = kernels::unfilled_series(n);
  kernels::nan_prefix(out, length);
  double s = 0.0;
  for (std::size_t i = 1; i <= length; ++i) s = s + kernels::true_range_at(high, low, close, i);
  const double L = static_cast<double>(length);
  double atr = s / L;
  out[length] = atr;
  const double g = static_cast<double>(length - 1) / L;
  const double h = 1.0 - g;
  for (std::size_t t = length + 1; t < n; ++t) {
    atr = std::fma(g, atr, kernels::true_range_at(high, low, close, t) * h);
    out[t] = atr;
  }
  return out;
}

}  // namespace

TaOutcome compute_atr(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(
      atr_series(call.column("high"), call.column("low"), call.column("close"), length), "ATRr",
      category::kVolatility, length);
}

// ---- stdev -----------------------------------------------------------------------------------

namespace {

KD_ROUTINE std::optional<Series> stdev_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length > n) return std::nullopt;
  Series out = unfilled_series(n);
  nan_prefix(out, length - 1);
  VarianceWindows(close, length).deviations(n - (length - 1), out.data() + (length - 1));
  return out;
}

}  // namespace

TaOutcome compute_stdev(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(stdev_series(call.column("close"), length), "STDEV", category::kStatistics,
                              length);
}

// ---- donchian --------------------------------------------------------------------------------

namespace {

struct DonchianLines {
  Series lower, middle, upper;
};
KD_ROUTINE std::optional<DonchianLines> donchian_lines(Span high, Span low, std::size_t lower_length,
                                                       std::size_t upper_length) {
  const std::size_t n = high.size();
  if (lower_length == 0 || upper_length == 0) return std::nullopt;
  if (n < std::max(lower_length, upper_length)) return std::nullopt;
  if (lower_length != upper_length) {
    DonchianLines out{rolling_min(low, lower_length, lower_length), nan_series(n),
                      rolling_max(high, upper_length, upper_length)};
    for (std::size_t t = std::max(lower_length, upper_length) - 1; t < n; ++t) {
      out.middle[t] = (out.lower[t] + out.upper[t]) * 0.5;
    }
    return out;
  }
  // One window for both lines: both extremes in one pass, every cell of each line written once,
  // the quiet NaN included.
  DonchianLines out{kernels::unfilled_series(n), kernels::unfilled_series(n), kernels::unfilled_series(n)};
  double* const lower = out.lower.data();
  double* const middle = out.middle.data();
  double* const upper = out.upper.data();
  kernels::rolling_max_min(high, low, upper_length, [=](std::size_t t, double hi, double lo) {
    lower[t] = lo;
    middle[t] = (lo + hi) * 0.5;  // NaN when either line is
    upper[t] = hi;
  });
  return out;
}

}  // namespace

TaOutcome compute_donchian(const Call& call) {
  const std::uint64_t lower_length = call.count("lower_length");
  const std::uint64_t upper_length = call.count("upper_length");
  std::optional<DonchianLines> d =
      donchian_lines(call.column("high"), call.column("low"), lower_length, upper_length);
  if (!d) return NoResult{};
  const std::string sfx = suffix(lower_length, upper_length);
  return frame_result(
      "DC" + sfx, category::kVolatility,
      columns(float_column("DCL" + sfx, std::move(d->lower)), float_column("DCM" + sfx, std::move(d->middle)),
              float_column("DCU" + sfx, std::move(d->upper))));
}

// ---- massi -----------------------------------------------------------------------------------

namespace {

KD_FMA_CLONES std::optional<Series> massi_series(Span high, Span low, std::size_t fast, std::size_t slow) {
  const std::size_t n = high.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a == 0 || b > n || 2 * (a - 1) > n - b) return std::nullopt;
  // The range, its average and the average of that average in one pass, each as ema_series gives
  // it: the two averages' chains then overlap instead of running one after the other.
  kernels::EmaStream e1(a);
  kernels::EmaFromFirstNumber e2(a);
  Series q = unfilled_series(n);
  auto put = [&](std::size_t t, double single, double dbl) {
    // No ratio before the second average has a value. A range that has been zero throughout the
    // smoothing has no ratio either; it counts as 0.
    if (std::isnan(dbl)) {
      q[t] = kNaN;
      return;
    }
    q[t] = dbl != 0.0 ? single / dbl : 0.0;
  };
  std::size_t t = 0;
  for (; t < n && !(a > 1 && e1.seeded() && e2.seeded()); ++t) {
    const double single = e1.next(high[t] - low[t]);
    put(t, single, e2.next(single));
  }
  // Both averages seeded: their updates alone, the same operations as next() makes.
  for (; t < n; ++t) {
    const double single = e1.update(high[t] - low[t]);
    put(t, single, e2.update(single));
  }
  return rolling_sum(q, b, b);
}

}  // namespace

TaOutcome compute_massi(const Call& call) {
  // The periods are used and named smaller first, whichever order the caller gave.
  const std::uint64_t a = std::min(call.count("fast"), call.count("slow"));
  const std::uint64_t b = std::max(call.count("fast"), call.count("slow"));
  return named_series_or_none(massi_series(call.column("high"), call.column("low"), a, b), "MASSI",
                              category::kVolatility, a, b);
}

// ---- ui --------------------------------------------------------------------------------------

namespace {

// sqrt(s / L) of the index's sums as they come, written to out: the quotients and the roots of
// two neighbouring cells are taken by one instruction each, because the divider takes longer per
// value than the sum's chain when it gets one value at a time. A NaN sum gives the quiet NaN.
class UiRoots {
 public:
  UiRoots(double* out, double L) noexcept : out_(out), L_(L) {}
  // Cells come in order of position, one call per position.
  void put(std::size_t t, double s) noexcept {
    if ((t & 1) == 0) {
      held_ = s;
      return;
    }
    sqrt(LanePair(kernels::TwoDoubles{held_, s}) / L_).store(out_ + t - 1);
  }
  // The last cell, when the series has an odd number of cells.
  void finish(std::size_t n) noexcept {
    if ((n & 1) != 0) out_[n - 1] = std::sqrt(held_ / L_);
  }

 private:
  double* out_;
  double L_;
  double held_ = 0.0;
};

KD_SIMD_CLONES std::optional<Series> ui_series(Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length > n || length - 1 > n - length) return std::nullopt;
  // The squared drawdowns take the place of the highs they are made from: with the index, two
  // arrays in all.
  Series d = rolling_max(close, length, length);
  for (std::size_t t = length - 1; t < n; ++t) {
    const double hh = d[t];
    const double p = (close[t] - hh) * 100.0 / hh;
    d[t] = p * p;
  }
  // The index from each sum as the sum is made: the root and its division wait on no sum after
  // their own, so they run beside the sum's chain of compensated additions.
  Series out = unfilled_series(n);
  UiRoots roots(out.data(), static_cast<double>(length));
  kernels::rolling_sum_each(d, length, length, [&roots](std::size_t t, double s) { roots.put(t, s); });
  roots.finish(n);
  return out;
}

}  // namespace

TaOutcome compute_ui(const Call& call) {
  const std::uint64_t length = call.count("length");
  return named_series_or_none(ui_series(call.column("close"), length), "UI", category::kVolatility, length);
}

// ---- squeeze and squeeze_pro: Bollinger bands inside or outside a Keltner channel of simple
// basis and width the simple average of the true range (first bar NaN), and a regression
// momentum ----

namespace {

// Keltner multipliers of the wide, normal and narrow channels of John Carter's TTM Squeeze Pro
// (2.0, 1.5 and 1.0 times the average true range).
constexpr double kSqueezeProWide = 2.0;
constexpr double kSqueezeProNormal = 1.5;
constexpr double kSqueezeProNarrow = 1.0;

// Basis and width of a channel; the multiplier only decides how far the lines sit from the basis.
struct ChannelCore {
  Series basis, width;
};

std::optional<ChannelCore> squeeze_channel_core(Span high, Span low, Span close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length >= n) return std::nullopt;
  std::optional<Series> tr = true_range_series(high, low, close);
  if (!tr) return std::nullopt;
  ChannelCore core;
  core.basis = sma_series(close, length);
  core.width = from_first_number(*tr, [&](Span x) { return sma_series(x, length); });
  return core;
}

// The channel's lower and upper lines at one position; the squeezes only compare them, so they
// are formed where they are compared rather than kept as lines.
struct ChannelAt {
  double lower, upper;
};

inline ChannelAt channel_at(const ChannelCore& core, double scalar, std::size_t t) noexcept {
  return {core.basis[t] - core.width[t] * scalar, core.width[t] * scalar + core.basis[t]};
}

// B inside K: the bands' lower line above the channel's and the channel's upper line above the
// bands'. A comparison with NaN is false, so the warm-up is never inside.
inline bool inside(const Bands& b, const ChannelAt& k, std::size_t t) noexcept {
  return b.lower[t] > k.lower && k.upper > b.upper[t];
}

inline bool outside(const Bands& b, const ChannelAt& k, std::size_t t) noexcept {
  return k.lower > b.lower[t] && b.upper[t] > k.upper;
}

// A flag column of n cells left unwritten, for the squeezes, which write every one.
IntValues unfilled_flags(std::size_t n) { return unfilled_values<IntValues>(n); }

// The regression momentum both squeezes report; `average` is sma_series(close, length), which
// the squeezes' channel has already made.
Series squeeze_momentum(Span high, Span low, Span close, Span average, std::size_t length) {
  const std::size_t n = close.size();
  // The distance replaces the highs it is made from, and the lows are let go before the
  // regression runs.
  Series delta = rolling_max(high, length, length);
  {
    const Series ll = rolling_min(low, length, length);
    for (std::size_t t = 0; t < n; ++t) {
      delta[t] = close[t] - ((delta[t] + ll[t]) * 0.5 + average[t]) * 0.5;
    }
  }
  // A stretch from the first number shorter than the window leaves the momentum NaN.
  return from_first_number(delta, [&](Span x) {
    std::optional<Series> line = kernels::linreg_series(x, length);
    return line ? std::move(*line) : Series{};
  });
}

struct SqueezeLines {
  Series momentum;
  IntValues on, off, none;
};

KD_ROUTINE std::optional<SqueezeLines> squeeze_lines(Span high, Span low, Span close, std::size_t bb_length,
                                                     double bb_std, std::size_t kc_length, double kc_scalar) {
  const std::size_t n = close.size();
  if (std::max(bb_length, kc_length) >= n) return std::nullopt;
  // The momentum before the bands: its working arrays are gone before the bands are made.
  std::optional<ChannelCore> core = squeeze_channel_core(high, low, close, kc_length);
  if (!core) return std::nullopt;
  Series momentum = squeeze_momentum(high, low, close, core->basis, kc_length);
  std::optional<Bands> bands = bbands_bands(close, bb_length, bb_std);
  if (!bands) return std::nullopt;
  // Every flag cell is written below.
  SqueezeLines out{std::move(momentum), unfilled_flags(n), unfilled_flags(n), unfilled_flags(n)};
  for (std::size_t t = 0; t < n; ++t) {
    const ChannelAt channel = channel_at(*core, kc_scalar, t);
    const bool on = inside(*bands, channel, t);
    const bool off = outside(*bands, channel, t);
    out.on[t] = on ? 1 : 0;
    out.off[t] = off ? 1 : 0;
    out.none[t] = on ? 0 : 1 - out.off[t];
  }
  return out;
}

struct SqueezeProLines {
  Series momentum;
  IntValues on_wide, on_normal, on_narrow, off, none;
};

KD_ROUTINE std::optional<SqueezeProLines> squeeze_pro_lines(Span high, Span low, Span close,
                                                            std::size_t bb_length, double bb_std,
                                                            std::size_t kc_length) {
  const std::size_t n = close.size();
  if (std::max(bb_length, kc_length) >= n) return std::nullopt;
  // The momentum before the bands: its working arrays are gone before the bands are made.
  std::optional<ChannelCore> core = squeeze_channel_core(high, low, close, kc_length);
  if (!core) return std::nullopt;
  Series momentum = squeeze_momentum(high, low, close, core->basis, kc_length);
  std::optional<Bands> bands = bbands_bands(close, bb_length, bb_std);
  if (!bands) return std::nullopt;
  // Every flag cell is written below.
  SqueezeProLines out{std::move(momentum), unfilled_flags(n), unfilled_flags(n),
                      unfilled_flags(n),   unfilled_flags(n), unfilled_flags(n)};
  for (std::size_t t = 0; t < n; ++t) {
    const ChannelAt wide = channel_at(*core, kSqueezeProWide, t);
    const ChannelAt normal = channel_at(*core, kSqueezeProNormal, t);
    const ChannelAt narrow = channel_at(*core, kSqueezeProNarrow, t);
    const bool on_wide = inside(*bands, wide, t);
    out.on_wide[t] = on_wide ? 1 : 0;
    out.on_normal[t] = inside(*bands, normal, t) ? 1 : 0;
    out.on_narrow[t] = inside(*bands, narrow, t) ? 1 : 0;
    out.off[t] = outside(*bands, wide, t) ? 1 : 0;
    out.none[t] = on_wide ? 0 : 1 - out.off[t];
  }
  return out;
}

}  // namespace

TaOutcome compute_squeeze(const Call& call) {
  const std::uint64_t bb_length = call.count("bb_length");
  const NumberParam& bb_std = call.number("bb_std");
  const std::uint64_t kc_length = call.count("kc_length");
  const NumberParam& kc_scalar = call.number("kc_scalar");
  std::optional<SqueezeLines> s =
      squeeze_lines(call.column("high"), call.column("low"), call.column("close"), bb_length,
                    bb_std.as_float(), kc_length, kc_scalar.as_float());
  if (!s) return NoResult{};
  std::string name = "SQZ" + suffix(bb_length, bb_std, kc_length, kc_scalar);
  std::vector<Column> cols =
      columns(float_column(name, std::move(s->momentum)), flag_column("SQZ_ON", std::move(s->on)),
              flag_column("SQZ_OFF", std::move(s->off)), flag_column("SQZ_NO", std::move(s->none)));
  return frame_result(std::move(name), category::kMomentum, std::move(cols));
}

TaOutcome compute_squeeze_pro(const Call& call) {
  const std::uint64_t bb_length = call.count("bb_length");
  const NumberParam& bb_std = call.number("bb_std");
  const std::uint64_t kc_length = call.count("kc_length");
  std::optional<SqueezeProLines> s = squeeze_pro_lines(
      call.column("high"), call.column("low"), call.column("close"), bb_length, bb_std.as_float(), kc_length);
  if (!s) return NoResult{};
  // The three Keltner widths of the pro squeeze are fixed (2.0, 1.5, 1.0) and close the name.
  std::string name = "SQZPRO" + suffix(bb_length, bb_std, kc_length) + "_2.0_1.5_1.0";
  std::vector<Column> cols = columns(
      float_column(name, std::move(s->momentum)), flag_column("SQZPRO_ON_WIDE", std::move(s->on_wide)),
      flag_column("SQZPRO_ON_NORMAL", std::move(s->on_normal)),
      flag_column("SQZPRO_ON_NARROW", std::move(s->on_narrow)), flag_column("SQZPRO_OFF", std::move(s->off)),
      flag_column("SQZPRO_NO", std::move(s->none)));
  return frame_result(std::move(name), category::kMomentum, std::move(cols));
}

TaOutcome compute_true_range(const Call& call) {
  auto tr = true_range_series(call.column("high"), call.column("low"), call.column("close"));
  if (!tr) return NoResult{};
  return series_result("TRUERANGE_1", category::kVolatility, std::move(*tr));
}

}  // namespace kd::ta
