// Overlap indicators: moving averages of their own, the rolling regression line, midprice,
// supertrend and ichimoku (the price averages and pivot levels are in overlap_prices.hpp). Plain
// functions over borrowed series; each returns new NaN-prefilled series, or std::nullopt when
// there are too few rows for its window.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

using Span = std::span<const double>;  // a borrowed input series

std::optional<Series> hma_series(Span close, std::size_t length);
std::optional<Series> alma_series(Span close, std::size_t length, double sigma, double offset);
std::optional<Series> vwma_series(Span close, Span volume, std::size_t length);
// The least-squares line of each window read at its newest point (also the squeeze momentum).
std::optional<Series> linreg_series(Span close, std::size_t length);
std::optional<Series> midprice_series(Span high, Span low, std::size_t length);

// True range whose first bar is high - low instead of NaN (supertrend, Keltner channel).
Series first_bar_true_range(Span high, Span low, Span close);

struct SupertrendLines {
  Series trend, direction, long_line, short_line;
};
std::optional<SupertrendLines> supertrend_lines(Span high, Span low, Span close, std::size_t length,
                                                double multiplier);

struct IchimokuLines {
  Series span_a, span_b, tenkan, kijun, chikou;
  Series span_a_ahead, span_b_ahead;  // `kijun` cells each
};
std::optional<IchimokuLines> ichimoku_lines(Span high, Span low, Span close, std::size_t tenkan,
                                            std::size_t kijun, std::size_t senkou);

}  // namespace kd::ta
