// Volume indicators: on-balance volume, Chaikin money flow, the price-binned volume profile, the
// volume oscillator, force index, ease of movement, negative volume index and money flow index
// (accumulation/distribution and VWAP are in volume_flows.hpp). Plain functions over borrowed
// series; each returns new NaN-prefilled series, or std::nullopt when there are too few rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

using Span = std::span<const double>;  // a borrowed input series

std::optional<Series> obv_series(Span close, Span volume);
std::optional<Series> cmf_series(Span high, Span low, Span close, Span volume, std::size_t length);

// One row per price bin, bins in ascending price order.
struct VolumeProfile {
  Series low_close, mean_close, high_close;
  Series pos_volume, neg_volume, neut_volume, total_volume;
};
std::optional<VolumeProfile> volume_profile(Span close, Span volume, std::size_t width);

struct PvoLines {
  Series pvo, histogram, signal;
  std::size_t fast = 0, slow = 0;  // the two periods, smaller first
};
std::optional<PvoLines> pvo_lines(Span volume, std::size_t fast, std::size_t slow, std::size_t signal);

std::optional<Series> efi_series(Span close, Span volume, std::size_t length);
std::optional<Series> eom_series(Span high, Span low, Span volume, std::size_t length, double divisor);
std::optional<Series> nvi_series(Span close, Span volume, std::size_t length);
std::optional<Series> mfi_series(Span high, Span low, Span close, Span volume, std::size_t length);

}  // namespace kd::ta
