// Momentum indicators: the bounded oscillators (rsi, stochastics, willr, cci, cmo, uo, fisher,
// cg) and the differences of prices and of moving averages (roc, ao, tsi, kst, macd). Plain
// functions over borrowed series; each returns new NaN-prefilled series, or std::nullopt when
// there are too few rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kernels/kernels.hpp"

namespace kd::ta {

using kernels::Series;

using Span = std::span<const double>;  // a borrowed input series

// --- oscillators -------------------------------------------------------------------------------

std::optional<Series> rsi_series(Span close, std::size_t length);

struct StochLines {
  Series k, d, hist;
};
std::optional<StochLines> stoch_lines(Span high, Span low, Span close, std::size_t k, std::size_t d,
                                      std::size_t smooth_k);

struct StochRsiLines {
  Series k, d;
};
std::optional<StochRsiLines> stochrsi_lines(Span close, std::size_t length, std::size_t rsi_length,
                                            std::size_t k, std::size_t d);

std::optional<Series> willr_series(Span high, Span low, Span close, std::size_t length);
std::optional<Series> cci_series(Span high, Span low, Span close, std::size_t length, double c);
std::optional<Series> cmo_series(Span close, std::size_t length);
// The three periods may come in any order.
std::optional<Series> uo_series(Span high, Span low, Span close, std::size_t fast, std::size_t medium,
                                std::size_t slow);

struct FisherLines {
  Series fisher, signal;
};
std::optional<FisherLines> fisher_lines(Span high, Span low, std::size_t length, std::size_t signal);
std::optional<Series> cg_series(Span close, std::size_t length);

// --- differences and moving-average oscillators ------------------------------------------------

// (close[t] / close[t - length] - 1) x 100, 0 on a zero base (also behind kst and nvi).
std::optional<Series> roc_series(Span close, std::size_t length);

// Routines that take a fast and a slow period order them and report the ordered pair, which
// names their columns.
struct AoSeries {
  Series values;
  std::size_t fast = 0, slow = 0;
};
std::optional<AoSeries> ao_series(Span high, Span low, std::size_t fast, std::size_t slow);

struct TsiLines {
  Series tsi, signal;
  std::size_t fast = 0, slow = 0;
};
std::optional<TsiLines> tsi_lines(Span close, std::size_t fast, std::size_t slow, std::size_t signal);

struct KstLines {
  Series kst, signal;
};
std::optional<KstLines> kst_lines(Span close, const std::size_t (&roc)[4], const std::size_t (&sma)[4],
                                  std::size_t signal);

struct MacdLines {
  Series macd, histogram, signal;
  std::size_t fast = 0, slow = 0;
};
std::optional<MacdLines> macd_lines(Span close, std::size_t fast, std::size_t slow, std::size_t signal);

}  // namespace kd::ta
