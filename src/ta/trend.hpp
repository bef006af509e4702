// Trend indicators after Wilder and Chande: directional movement and the average directional
// index, the parabolic stop and reverse, and Aroon. Plain functions over borrowed series; each
// returns new NaN-prefilled series, or std::nullopt when there are too few rows.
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

struct DirectionalMovement {
  Series plus, minus;
};
// Raw +DM and -DM of each bar against the previous one; position 0 is NaN.
DirectionalMovement raw_directional_movement(Span high, Span low);

std::optional<DirectionalMovement> dm_lines(Span high, Span low, std::size_t length);

struct AdxLines {
  Series adx, adxr, plus_di, minus_di;
};
std::optional<AdxLines> adx_lines(Span high, Span low, Span close, std::size_t length);

struct PsarLines {
  Series long_stop, short_stop, factor;
  IntValues reversal;
};
std::optional<PsarLines> psar_lines(Span high, Span low, double af0, double af, double max_af);

struct AroonLines {
  Series down, up, oscillator;
};
std::optional<AroonLines> aroon_lines(Span high, Span low, std::size_t length);

}  // namespace kd::ta
