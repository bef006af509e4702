// Volatility indicators: bands, Keltner channels in their two forms, average true range, Donchian
// channels, mass index, ulcer index and the squeezes. Plain functions over borrowed series; each
// returns new series whose cells before the first full window are the quiet NaN, or std::nullopt when there
// are too few rows for its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

using Span = std::span<const double>;  // a borrowed input series

struct Bands {
  Series lower, middle, upper, bandwidth, percent;
};
// Bands of `k` population deviations around the simple average of `length` closes.
std::optional<Bands> bbands_bands(Span close, std::size_t length, double k);

struct Channel {
  Series lower, basis, upper;
};
// The `kc` form: exponential basis, width the exponential average of the first-bar true range.
std::optional<Channel> keltner_channel(Span high, Span low, Span close, std::size_t length, double scalar);
// The squeeze form: simple basis, width the simple average of the true range (first bar NaN).
std::optional<Channel> squeeze_channel(Span high, Span low, Span close, std::size_t length, double scalar);

std::optional<Series> atr_series(Span high, Span low, Span close, std::size_t length);
std::optional<Series> stdev_series(Span close, std::size_t length);

struct DonchianLines {
  Series lower, middle, upper;
};
std::optional<DonchianLines> donchian_lines(Span high, Span low, std::size_t lower_length,
                                            std::size_t upper_length);

// `fast` and `slow` may come in either order; the smaller is the smoothing window.
std::optional<Series> massi_series(Span high, Span low, std::size_t fast, std::size_t slow);
std::optional<Series> ui_series(Span close, std::size_t length);

// The regression momentum both squeezes report; `average` is sma_series(close, length), which
// the squeezes' channel has already made.
Series squeeze_momentum(Span high, Span low, Span close, Span average, std::size_t length);

struct SqueezeLines {
  Series momentum;
  IntValues on, off, none;
};
std::optional<SqueezeLines> squeeze_lines(Span high, Span low, Span close, std::size_t bb_length,
                                          double bb_std, std::size_t kc_length, double kc_scalar);

struct SqueezeProLines {
  Series momentum;
  IntValues on_wide, on_normal, on_narrow, off, none;
};
std::optional<SqueezeProLines> squeeze_pro_lines(Span high, Span low, Span close, std::size_t bb_length,
                                                 double bb_std, std::size_t kc_length);

}  // namespace kd::ta
