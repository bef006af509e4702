// One compute function per indicator, in table order. Each reads its parameters in the dispatch
// order with the readers and bounds of params.hpp, fetches its input columns, runs its routine,
// returns NoResult when the indicator has too few rows and otherwise its builder's TaResult.
// compute_indicator has already checked the name, unknown parameters, equal column lengths and
// the required columns before it calls one of these through the row's pointer.
#pragma once

#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

// length >= 1 over close; NoResult below `length` rows (see dispatch_direct.cpp).
TaOutcome compute_sma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Same path as sma, with the ema_series kernel.
TaOutcome compute_ema(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Same path as sma, with the wma_series kernel.
TaOutcome compute_wma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_hma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Same path as sma, with the rma_series kernel.
TaOutcome compute_smma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_alma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_vwma(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_adx(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_ichimoku(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_psar(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_supertrend(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_dm(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_linreg(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_aroon(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// rsi_series gives no series unless 2 <= length < rows.
TaOutcome compute_rsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// stoch_lines gives none when rows < k + d + smooth_k - 2, a test written so that no sum of counts
// wraps.
TaOutcome compute_stoch(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Needs max(k, d) + length + rsi_length - 1 rows, and an rsi series beneath it.
TaOutcome compute_stochrsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// NoResult when rows <= length, since the first difference lands at row `length`.
TaOutcome compute_mom(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// roc_series needs length < rows; a zero base gives 0, not a division.
TaOutcome compute_roc(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// fast and slow are ordered first, and the ordered pair names the result, so (34, 5) and (5, 34)
// give the same AO.
TaOutcome compute_ao(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// length >= 2 and <= rows; c scales the mean deviation, and a flat deviation or distance gives 0.
TaOutcome compute_cci(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Values clamped to [-100, 0], 0 on a flat range, NaN where an extreme is NaN.
TaOutcome compute_willr(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Periods ordered like ao; NoResult when no row gets a number.
TaOutcome compute_tsi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// 0 < length < rows; each window is summed anew, oldest change first.
TaOutcome compute_cmo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// The three periods are sorted, so any order gives the same series; the longest must be below the
// row count.
TaOutcome compute_uo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// The signal line is the Fisher value shifted back by `signal` rows.
TaOutcome compute_fisher(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// A window holding any NaN gives the quiet NaN.
TaOutcome compute_cg(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Four rates of change, each averaged, weighted 1 to 4; data with NaN or huge numbers takes
// separate passes.
TaOutcome compute_kst(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Periods ordered; the shorter must be >= 2 and rows >= slow + signal - 1.
TaOutcome compute_macd(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_bbands(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_kc(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_atr(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_stdev(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_donchian(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_massi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_ui(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_squeeze(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_squeeze_pro(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// NoResult only when true_range_series returns nothing.
TaOutcome compute_true_range(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_obv(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_cmf(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// No row-count test; always built from ad_series.
TaOutcome compute_ad(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_vp(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// The anchor only names the result; periods come from the group column.
TaOutcome compute_vwap(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_pvo(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_efi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_eom(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_nvi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_mfi(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// An unknown method is rejected as an invalid parameter before any computation.
TaOutcome compute_pivots(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_mad(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// Same path as sma, with rolling_variance.
TaOutcome compute_variance(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
// No parameters and no NoResult path.
TaOutcome compute_hl2(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_hlc3(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_ohlc4(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_midprice(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_decreasing(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);
TaOutcome compute_increasing(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);

}  // namespace kd::ta
