// Volatility indicators. Every routine tests its row count on entry and computes nothing when the
// window cannot be filled; cells a routine does not reach keep the NaN they were created with.
#include "ta/volatility.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/kernels.hpp"
#include "ta/overlap.hpp"

namespace kd::ta {

namespace {

using kernels::from_first_number;
using kernels::kNaN;
using kernels::nan_series;
using kernels::ema_series;
using kernels::rolling_max;
using kernels::rolling_min;
using kernels::rolling_sum;
using kernels::rolling_variance;
using kernels::sma_series;
using kernels::true_range_series;

// Keltner multipliers of the wide, normal and narrow channels of the Squeeze Pro
// (John Carter, "Mastering the Trade", 3rd ed., TTM Squeeze Pro: 2.0, 1.5 and 1.0 ATR).
constexpr double kSqueezeProWide = 2.0;
constexpr double kSqueezeProNormal = 1.5;
constexpr double kSqueezeProNarrow = 1.0;

// Basis and width of a channel; the multiplier only decides how far the lines sit from the basis.
struct ChannelCore {
  std::vector<double> basis, width;
};

Channel channel_lines(const ChannelCore& core, double scalar) {
  const std::size_t n = core.basis.size();
  Channel out{nan_series(n), std::vector<double>(core.basis), nan_series(n)};
  for (std::size_t t = 0; t < n; ++t) {
    out.lower[t] = core.basis[t] - core.width[t] * scalar;
    out.upper[t] = core.width[t] * scalar + core.basis[t];
  }
  return out;
}

std::optional<ChannelCore> squeeze_channel_core(Series high, Series low, Series close,
                                                std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || n < length + 1) return std::nullopt;
  std::optional<std::vector<double>> tr = true_range_series(high, low, close);
  if (!tr) return std::nullopt;
  ChannelCore core;
  core.basis = sma_series(close, length);
  core.width = from_first_number(*tr, [&](Series x) { return sma_series(x, length); });
  return core;
}

// B inside K: the bands' lower line above the channel's and the channel's upper line above the
// bands'. A comparison with NaN is false, so the warm-up is never inside.
inline bool inside(const Bands& b, const Channel& k, std::size_t t) noexcept {
  return b.lower[t] > k.lower[t] && k.upper[t] > b.upper[t];
}

inline bool outside(const Bands& b, const Channel& k, std::size_t t) noexcept {
  return k.lower[t] > b.lower[t] && b.upper[t] > k.upper[t];
}

}  // namespace

std::optional<Bands> bbands_bands(Series close, std::size_t length, double k) {
  const std::size_t n = close.size();
  if (length == 0 || length > n) return std::nullopt;
  Bands out{nan_series(n), sma_series(close, length), nan_series(n), nan_series(n),
            nan_series(n)};
  const std::vector<double> var = rolling_variance(close, length);
  for (std::size_t t = length - 1; t < n; ++t) {
    const double mid = out.middle[t];
    const double h = std::sqrt(var[t]) * k;
    const double upper = h + mid;
    const double lower = mid - h;
    const double range = upper - lower;
    out.upper[t] = upper;
    out.lower[t] = lower;
    out.bandwidth[t] = range / mid * 100.0;
    // A flat window has no width to place the close in.
    if (range > 0.0) out.percent[t] = (close[t] - lower) / range;
  }
  return out;
}

std::optional<Channel> keltner_channel(Series high, Series low, Series close, std::size_t length,
                                       double scalar) {
  const std::size_t n = close.size();
  if (length == 0 || n < length + 1) return std::nullopt;
  ChannelCore core;
  core.basis = ema_series(close, length);
  const std::vector<double> range = first_bar_true_range(high, low, close);
  core.width = from_first_number(range, [&](Series x) { return ema_series(x, length); });
  return channel_lines(core, scalar);
}

std::optional<Channel> squeeze_channel(Series high, Series low, Series close, std::size_t length,
                                       double scalar) {
  std::optional<ChannelCore> core = squeeze_channel_core(high, low, close, length);
  if (!core) return std::nullopt;
  return channel_lines(*core, scalar);
}

std::optional<std::vector<double>> atr_series(Series high, Series low, Series close,
                                              std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length >= n || n < 2) return std::nullopt;
  std::optional<std::vector<double>> tr = true_range_series(high, low, close);
  if (!tr) return std::nullopt;
  std::vector<double> out = nan_series(n);
  double s = 0.0;
  for (std::size_t i = 1; i <= length; ++i) s = s + (*tr)[i];
  const double L = static_cast<double>(length);
  double atr = s / L;
  out[length] = atr;
  const double g = static_cast<double>(length - 1) / L;
  const double h = 1.0 - g;
  for (std::size_t t = length + 1; t < n; ++t) {
    atr = std::fma(g, atr, (*tr)[t] * h);
    out[t] = atr;
  }
  return out;
}

std::optional<std::vector<double>> stdev_series(Series close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || length > n) return std::nullopt;
  const std::vector<double> var = rolling_variance(close, length);
  std::vector<double> out = nan_series(n);
  for (std::size_t t = length - 1; t < n; ++t) out[t] = std::sqrt(var[t]);
  return out;
}

std::optional<DonchianLines> donchian_lines(Series high, Series low, std::size_t lower_length,
                                            std::size_t upper_length) {
  const std::size_t n = high.size();
  if (lower_length == 0 || upper_length == 0) return std::nullopt;
  if (n < std::max(lower_length, upper_length)) return std::nullopt;
  DonchianLines out{rolling_min(low, lower_length, lower_length), nan_series(n),
                    rolling_max(high, upper_length, upper_length)};
  for (std::size_t t = std::max(lower_length, upper_length) - 1; t < n; ++t) {
    out.middle[t] = (out.lower[t] + out.upper[t]) * 0.5;
  }
  return out;
}

std::optional<std::vector<double>> massi_series(Series high, Series low, std::size_t fast,
                                                std::size_t slow) {
  const std::size_t n = high.size();
  const std::size_t a = std::min(fast, slow);
  const std::size_t b = std::max(fast, slow);
  if (a == 0 || n < b + 2 * a - 2) return std::nullopt;
  std::vector<double> range(n);
  for (std::size_t t = 0; t < n; ++t) range[t] = high[t] - low[t];
  const std::vector<double> e1 = ema_series(range, a);
  const std::vector<double> e2 = from_first_number(e1, [&](Series x) { return ema_series(x, a); });
  std::vector<double> q = nan_series(n);
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isnan(e2[t])) continue;
    // A range that has been zero throughout the smoothing has no ratio; it counts as 0.
    q[t] = e2[t] != 0.0 ? e1[t] / e2[t] : 0.0;
  }
  return rolling_sum(q, b, b);
}

std::optional<std::vector<double>> ui_series(Series close, std::size_t length) {
  const std::size_t n = close.size();
  if (length == 0 || n < 2 * length - 1) return std::nullopt;
  const std::vector<double> hh = rolling_max(close, length, length);
  std::vector<double> d = nan_series(n);
  for (std::size_t t = length - 1; t < n; ++t) {
    const double p = (close[t] - hh[t]) * 100.0 / hh[t];
    d[t] = p * p;
  }
  const std::vector<double> s = rolling_sum(d, length, length);
  const double L = static_cast<double>(length);
  std::vector<double> out = nan_series(n);
  for (std::size_t t = 2 * length - 2; t < n; ++t) out[t] = std::sqrt(s[t] / L);
  return out;
}

std::vector<double> squeeze_momentum(Series high, Series low, Series close, std::size_t length) {
  const std::size_t n = close.size();
  const std::vector<double> hh = rolling_max(high, length, length);
  const std::vector<double> ll = rolling_min(low, length, length);
  const std::vector<double> m = sma_series(close, length);
  std::vector<double> delta = nan_series(n);
  for (std::size_t t = 0; t < n; ++t) delta[t] = close[t] - ((hh[t] + ll[t]) * 0.5 + m[t]) * 0.5;
  // A stretch from the first number shorter than the window leaves the momentum NaN.
  return from_first_number(delta, [&](Series x) {
    std::optional<std::vector<double>> line = linreg_series(x, length);
    return line ? std::move(*line) : std::vector<double>{};
  });
}

std::optional<SqueezeLines> squeeze_lines(Series high, Series low, Series close,
                                          std::size_t bb_length, double bb_std,
                                          std::size_t kc_length, double kc_scalar) {
  const std::size_t n = close.size();
  if (n < std::max(bb_length, kc_length) + 1) return std::nullopt;
  std::optional<Bands> bands = bbands_bands(close, bb_length, bb_std);
  std::optional<Channel> channel = squeeze_channel(high, low, close, kc_length, kc_scalar);
  if (!bands || !channel) return std::nullopt;
  SqueezeLines out{squeeze_momentum(high, low, close, kc_length), std::vector<std::int64_t>(n),
                   std::vector<std::int64_t>(n), std::vector<std::int64_t>(n)};
  for (std::size_t t = 0; t < n; ++t) {
    const bool on = inside(*bands, *channel, t);
    const bool off = outside(*bands, *channel, t);
    out.on[t] = on ? 1 : 0;
    out.off[t] = off ? 1 : 0;
    out.none[t] = on ? 0 : 1 - out.off[t];
  }
  return out;
}

std::optional<SqueezeProLines> squeeze_pro_lines(Series high, Series low, Series close,
                                                 std::size_t bb_length, double bb_std,
                                                 std::size_t kc_length) {
  const std::size_t n = close.size();
  if (n < std::max(bb_length, kc_length) + 1) return std::nullopt;
  std::optional<Bands> bands = bbands_bands(close, bb_length, bb_std);
  std::optional<ChannelCore> core = squeeze_channel_core(high, low, close, kc_length);
  if (!bands || !core) return std::nullopt;
  const Channel wide = channel_lines(*core, kSqueezeProWide);
  const Channel normal = channel_lines(*core, kSqueezeProNormal);
  const Channel narrow = channel_lines(*core, kSqueezeProNarrow);
  SqueezeProLines out{squeeze_momentum(high, low, close, kc_length),
                      std::vector<std::int64_t>(n), std::vector<std::int64_t>(n),
                      std::vector<std::int64_t>(n), std::vector<std::int64_t>(n),
                      std::vector<std::int64_t>(n)};
  for (std::size_t t = 0; t < n; ++t) {
    const bool on_wide = inside(*bands, wide, t);
    out.on_wide[t] = on_wide ? 1 : 0;
    out.on_normal[t] = inside(*bands, normal, t) ? 1 : 0;
    out.on_narrow[t] = inside(*bands, narrow, t) ? 1 : 0;
    out.off[t] = outside(*bands, wide, t) ? 1 : 0;
    out.none[t] = on_wide ? 0 : 1 - out.off[t];
  }
  return out;
}

}  // namespace kd::ta
