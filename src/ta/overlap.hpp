// Overlap indicators: moving averages of their own, the rolling regression line, midprice,
// supertrend and ichimoku (the price averages and pivot levels are in overlap_prices.hpp). Plain
// functions over borrowed series; each returns new NaN-prefilled series, or std::nullopt when
// there are too few rows for its window.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kd::ta {

using Span = std::span<const double>;  // a borrowed input series

std::optional<std::vector<double>> hma_series(Span close, std::size_t length);
std::optional<std::vector<double>> alma_series(Span close, std::size_t length, double sigma,
                                               double offset);
std::optional<std::vector<double>> vwma_series(Span close, Span volume, std::size_t length);
// The least-squares line of each window read at its newest point (also the squeeze momentum).
std::optional<std::vector<double>> linreg_series(Span close, std::size_t length);
std::optional<std::vector<double>> midprice_series(Span high, Span low, std::size_t length);

// True range whose first bar is high - low instead of NaN (supertrend, Keltner channel).
std::vector<double> first_bar_true_range(Span high, Span low, Span close);

struct SupertrendLines {
  std::vector<double> trend, direction, long_line, short_line;
};
std::optional<SupertrendLines> supertrend_lines(Span high, Span low, Span close,
                                                std::size_t length, double multiplier);

struct IchimokuLines {
  std::vector<double> span_a, span_b, tenkan, kijun, chikou;
  std::vector<double> span_a_ahead, span_b_ahead;  // `kijun` cells each
};
std::optional<IchimokuLines> ichimoku_lines(Span high, Span low, Span close,
                                            std::size_t tenkan, std::size_t kijun,
                                            std::size_t senkou);

}  // namespace kd::ta
