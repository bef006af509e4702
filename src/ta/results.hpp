// Result records of the indicators: names with their parameters, columns, dtypes, categories and
// shapes. One builder per indicator; a builder takes the parameter values its names use (after
// the checks and defaults) and the arrays the computation returned, in column order, moves the
// arrays into the columns and never fails.
//
// Integer parameters are written in decimal; float-annotated parameters keep the kind the caller
// gave them (NumberParam): BBANDS_14_2 for std = 2, BBANDS_14_2.0 for std = 2.0 or by default.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/kernels.hpp"
#include "ta/engine.hpp"
#include "ta/params.hpp"

namespace kd::ta {

using kernels::Series;
using Flags = IntValues;  // 0/1 columns, written as int64

namespace category {
inline constexpr const char* kOverlap = "overlap";
inline constexpr const char* kMomentum = "momentum";
inline constexpr const char* kVolatility = "volatility";
inline constexpr const char* kVolume = "volume";
inline constexpr const char* kTrend = "trend";
inline constexpr const char* kStatistics = "statistics";
}  // namespace category

// One column named like the result; shape series, no span.
TaResult series_result(std::string name, const char* category, Series values);
TaResult series_result(std::string name, const char* category, Flags values);

// A float-annotated parameter in its kind: an int in decimal, a float by float_param_text.
std::string param_value_text(const NumberParam& value);

// Float64 columns "{result_name}_{short}", pairing names and arrays as far as the shorter goes.
std::vector<Column> prefixed_columns(std::string_view result_name,
                                     std::span<const std::string_view> short_names,
                                     std::vector<Series> arrays);

// Upper-cases character by character by the Unicode full case mapping (a to z become A to Z,
// "tuần" becomes "TUẦN", "ß" becomes "SS"); characters without an upper case are kept.
std::string upper_text(std::string_view text);
// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// ---- overlap --------------------------------------------------------------------------------
TaResult sma_result(std::uint64_t length, Series v);
TaResult ema_result(std::uint64_t length, Series v);
TaResult wma_result(std::uint64_t length, Series v);
TaResult hma_result(std::uint64_t length, Series v);
TaResult smma_result(std::uint64_t length, Series v);
TaResult alma_result(std::uint64_t length, const NumberParam& sigma, const NumberParam& offset, Series v);
TaResult vwma_result(std::uint64_t length, Series v);
TaResult linreg_result(std::uint64_t length, Series v);
TaResult midprice_result(std::uint64_t length, Series v);
TaResult hl2_result(Series v);
TaResult hlc3_result(Series v);
TaResult ohlc4_result(Series v);
TaResult supertrend_result(std::uint64_t length, const NumberParam& multiplier, Series trend,
                           Series direction, Series long_line, Series short_line);
// span_a_ahead and span_b_ahead hold `kijun` cells each.
TaResult ichimoku_result(std::uint64_t tenkan, std::uint64_t kijun, std::uint64_t senkou, Series span_a,
                         Series span_b, Series tenkan_line, Series kijun_line, Series chikou,
                         Series span_a_ahead, Series span_b_ahead);
// levels in the order P, S1, S2, S3, S4, R1, R2, R3, R4.
TaResult pivots_result(std::string_view method, std::vector<Series> levels);

// ---- statistics -----------------------------------------------------------------------------
TaResult mad_result(std::uint64_t length, Series v);
TaResult variance_result(std::uint64_t length, Series v);
TaResult stdev_result(std::uint64_t length, Series v);
TaResult decreasing_result(std::uint64_t length, Flags v);
TaResult increasing_result(std::uint64_t length, Flags v);

// ---- momentum -------------------------------------------------------------------------------
// For ao, macd, pvo, tsi and massi, `fast` and `slow` are the smaller and the larger length.
TaResult rsi_result(std::uint64_t length, Series v);
TaResult mom_result(std::uint64_t length, Series v);
TaResult roc_result(std::uint64_t length, Series v);
TaResult ao_result(std::uint64_t fast, std::uint64_t slow, Series v);
TaResult cci_result(std::uint64_t length, const NumberParam& c, Series v);
TaResult willr_result(std::uint64_t length, Series v);
TaResult cmo_result(std::uint64_t length, Series v);
TaResult uo_result(std::uint64_t fast, std::uint64_t medium, std::uint64_t slow, Series v);
TaResult cg_result(std::uint64_t length, Series v);
TaResult stoch_result(std::uint64_t k, std::uint64_t d, std::uint64_t smooth_k, Series k_line, Series d_line,
                      Series histogram);
TaResult stochrsi_result(std::uint64_t length, std::uint64_t rsi_length, std::uint64_t k, std::uint64_t d,
                         Series k_line, Series d_line);
TaResult tsi_result(std::uint64_t fast, std::uint64_t slow, std::uint64_t signal, Series tsi,
                    Series signal_line);
TaResult fisher_result(std::uint64_t length, std::uint64_t signal, Series fisher, Series signal_line);
// rocs and smas: roc1..roc4 and sma1..sma4.
TaResult kst_result(const std::uint64_t (&rocs)[4], const std::uint64_t (&smas)[4], std::uint64_t signal,
                    Series kst, Series signal_line);
TaResult macd_result(std::uint64_t fast, std::uint64_t slow, std::uint64_t signal, Series macd,
                     Series histogram, Series signal_line);
TaResult squeeze_result(std::uint64_t bb_length, const NumberParam& bb_std, std::uint64_t kc_length,
                        const NumberParam& kc_scalar, Series sqz, Flags on, Flags off, Flags no);
TaResult squeeze_pro_result(std::uint64_t bb_length, const NumberParam& bb_std, std::uint64_t kc_length,
                            Series sqz, Flags on_wide, Flags on_normal, Flags on_narrow, Flags off, Flags no);
TaResult pvo_result(std::uint64_t fast, std::uint64_t slow, std::uint64_t signal, Series pvo,
                    Series histogram, Series signal_line);
TaResult dm_result(std::uint64_t length, Series dmp, Series dmn);

// ---- volatility -----------------------------------------------------------------------------
TaResult bbands_result(std::uint64_t length, const NumberParam& std, Series lower, Series mid, Series upper,
                       Series bandwidth, Series percent);
TaResult kc_result(std::uint64_t length, const NumberParam& scalar, Series lower, Series basis, Series upper);
TaResult atr_result(std::uint64_t length, Series v);
TaResult donchian_result(std::uint64_t lower_length, std::uint64_t upper_length, Series lower, Series mid,
                         Series upper);
TaResult massi_result(std::uint64_t fast, std::uint64_t slow, Series v);
TaResult ui_result(std::uint64_t length, Series v);
TaResult true_range_result(Series v);

// ---- volume ---------------------------------------------------------------------------------
TaResult obv_result(Series v);
TaResult cmf_result(std::uint64_t length, Series v);
TaResult ad_result(Series v);
// One row per price bin.
TaResult vp_result(std::uint64_t width, Series low_close, Series mean_close, Series high_close,
                   Series pos_volume, Series neg_volume, Series neut_volume, Series total_volume);
TaResult vwap_result(std::string_view anchor, Series v);
TaResult efi_result(std::uint64_t length, Series v);
TaResult eom_result(std::uint64_t length, const NumberParam& divisor, Series v);
TaResult nvi_result(std::uint64_t length, Series v);
TaResult mfi_result(std::uint64_t length, Series v);

// ---- trend ----------------------------------------------------------------------------------
TaResult adx_result(std::uint64_t length, Series adx, Series adxr, Series dmp, Series dmn);
TaResult psar_result(const NumberParam& af0, const NumberParam& max_af, Series long_stop, Series short_stop,
                     Series af, Flags reversal);
TaResult aroon_result(std::uint64_t length, Series down, Series up, Series oscillator);

}  // namespace kd::ta
