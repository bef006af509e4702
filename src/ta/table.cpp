// The indicator table. Row order is catalog order and the order of name lookups; parameter order
// is the order in which a call's parameters are checked.
#include "ta/table.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace kd::ta {

// The compute functions, one per row, each in the file of its catalog group.
// trend.cpp
TaOutcome compute_sma(const Call& call);
// These compute functions are declared here rather than through a shared header, so each signature
// must match its definition in its own file. A parameter-type mismatch would declare a different
// overload and would show up only as an unresolved symbol at link time, not as a compile error.
TaOutcome compute_ema(const Call& call);
TaOutcome compute_wma(const Call& call);
TaOutcome compute_hma(const Call& call);
TaOutcome compute_smma(const Call& call);
TaOutcome compute_alma(const Call& call);
TaOutcome compute_vwma(const Call& call);
TaOutcome compute_adx(const Call& call);
TaOutcome compute_ichimoku(const Call& call);
TaOutcome compute_psar(const Call& call);
TaOutcome compute_supertrend(const Call& call);
TaOutcome compute_dm(const Call& call);
TaOutcome compute_linreg(const Call& call);
TaOutcome compute_aroon(const Call& call);
// momentum.cpp
TaOutcome compute_rsi(const Call& call);
TaOutcome compute_stoch(const Call& call);
TaOutcome compute_stochrsi(const Call& call);
TaOutcome compute_mom(const Call& call);
TaOutcome compute_roc(const Call& call);
TaOutcome compute_ao(const Call& call);
TaOutcome compute_cci(const Call& call);
TaOutcome compute_willr(const Call& call);
TaOutcome compute_tsi(const Call& call);
TaOutcome compute_cmo(const Call& call);
TaOutcome compute_uo(const Call& call);
TaOutcome compute_fisher(const Call& call);
TaOutcome compute_cg(const Call& call);
TaOutcome compute_kst(const Call& call);
TaOutcome compute_macd(const Call& call);
// volatility.cpp
TaOutcome compute_bbands(const Call& call);
TaOutcome compute_kc(const Call& call);
TaOutcome compute_atr(const Call& call);
TaOutcome compute_stdev(const Call& call);
TaOutcome compute_donchian(const Call& call);
TaOutcome compute_massi(const Call& call);
TaOutcome compute_ui(const Call& call);
TaOutcome compute_squeeze(const Call& call);
TaOutcome compute_squeeze_pro(const Call& call);
TaOutcome compute_true_range(const Call& call);
// volume.cpp
TaOutcome compute_obv(const Call& call);
TaOutcome compute_cmf(const Call& call);
TaOutcome compute_ad(const Call& call);
TaOutcome compute_vp(const Call& call);
TaOutcome compute_vwap(const Call& call);
TaOutcome compute_pvo(const Call& call);
TaOutcome compute_efi(const Call& call);
TaOutcome compute_eom(const Call& call);
TaOutcome compute_nvi(const Call& call);
TaOutcome compute_mfi(const Call& call);
// statistics.cpp
TaOutcome compute_pivots(const Call& call);
TaOutcome compute_mad(const Call& call);
TaOutcome compute_variance(const Call& call);
TaOutcome compute_hl2(const Call& call);
TaOutcome compute_hlc3(const Call& call);
TaOutcome compute_ohlc4(const Call& call);
TaOutcome compute_midprice(const Call& call);
TaOutcome compute_decreasing(const Call& call);
TaOutcome compute_increasing(const Call& call);

namespace {

// The pivot methods, in the order of their codes.
constexpr std::string_view kPivotMethods[] = {"traditional", "fibonacci", "woodie",
                                              "classic",     "demark",    "camarilla"};

// Each ParamSpec gives, in order, the default, the name a call uses, the Bound checked against it,
// a flag, and optionally the choices. Integer defaults are spelled as std::int64_t so that the
// variant holds the integer alternative that kCount and kCountFrom2 require in
// default_within_bound.
constexpr std::string_view sma_inputs[] = {"close"};
constexpr ParamSpec sma_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view ema_inputs[] = {"close"};
constexpr ParamSpec ema_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view wma_inputs[] = {"close"};
constexpr ParamSpec wma_params[] = {
    {std::int64_t{10}, "length", Bound::kCount, false},
};
constexpr std::string_view hma_inputs[] = {"close"};
// kCountFrom2 requires a default of at least 2. The default 10 passes, while a default of 1 would
// fail the static_assert on table_is_consistent at compile time.
constexpr ParamSpec hma_params[] = {
    {std::int64_t{10}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view smma_inputs[] = {"close"};
constexpr ParamSpec smma_params[] = {
    {std::int64_t{7}, "length", Bound::kCount, false},
};
constexpr std::string_view alma_inputs[] = {"close"};
// Three bounds of three kinds appear in this row. sigma must be positive, and offset must be a
// double in [0, 1]. Writing offset as the integer 1 instead of 1.0 would fail, because
// kUnitInterval accepts only the double alternative.
constexpr ParamSpec alma_params[] = {
    {std::int64_t{10}, "length", Bound::kCount, false},
    {6.0, "sigma", Bound::kPositive, false},
    {0.85, "offset", Bound::kUnitInterval, false},
};
constexpr std::string_view vwma_inputs[] = {"close", "volume"};
constexpr ParamSpec vwma_params[] = {
    {std::int64_t{20}, "length", Bound::kCount, false},
};
constexpr std::string_view adx_inputs[] = {"high", "low", "close"};
// Here the length must be at least 2, unlike sma's length, which only needs to be at least 1.
constexpr ParamSpec adx_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view ichimoku_inputs[] = {"high", "low", "close"};
constexpr ParamSpec ichimoku_params[] = {
    {std::int64_t{9}, "tenkan", Bound::kCount, false},
    {std::int64_t{26}, "kijun", Bound::kCount, false},
    {std::int64_t{52}, "senkou", Bound::kCount, false},
};
constexpr std::string_view psar_inputs[] = {"high", "low", "close"};
// Each of the three acceleration values is checked on its own as a positive double. Nothing in
// this table ties them together; for example, af0 below max_af is not enforced.
constexpr ParamSpec psar_params[] = {
    {0.02, "af0", Bound::kPositive, false},
    {0.02, "af", Bound::kPositive, false},
    {0.2, "max_af", Bound::kPositive, false},
};
constexpr std::string_view supertrend_inputs[] = {"high", "low", "close"};
constexpr ParamSpec supertrend_params[] = {
    {std::int64_t{10}, "length", Bound::kCount, false},
    {3.0, "multiplier", Bound::kPositive, false},
};
constexpr std::string_view dm_inputs[] = {"high", "low"};
constexpr ParamSpec dm_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view linreg_inputs[] = {"close"};
constexpr ParamSpec linreg_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view aroon_inputs[] = {"high", "low"};
constexpr ParamSpec aroon_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view rsi_inputs[] = {"close"};
constexpr ParamSpec rsi_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view stoch_inputs[] = {"high", "low", "close"};
// The three counts are checked independently. Any default of 1 or more would satisfy kCount here.
constexpr ParamSpec stoch_params[] = {
    {std::int64_t{14}, "k", Bound::kCount, false},
    {std::int64_t{3}, "d", Bound::kCount, false},
    {std::int64_t{3}, "smooth_k", Bound::kCount, false},
};
constexpr std::string_view stochrsi_inputs[] = {"close"};
// Only rsi_length carries kCountFrom2. The other three counts accept 1.
constexpr ParamSpec stochrsi_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
    {std::int64_t{14}, "rsi_length", Bound::kCountFrom2, false},
    {std::int64_t{3}, "k", Bound::kCount, false},
    {std::int64_t{3}, "d", Bound::kCount, false},
};
constexpr std::string_view mom_inputs[] = {"close"};
constexpr ParamSpec mom_params[] = {
    {std::int64_t{10}, "length", Bound::kCount, false},
};
constexpr std::string_view roc_inputs[] = {"close"};
constexpr ParamSpec roc_params[] = {
    {std::int64_t{9}, "length", Bound::kCount, false},
};
constexpr std::string_view ao_inputs[] = {"high", "low"};
constexpr ParamSpec ao_params[] = {
    {std::int64_t{5}, "fast", Bound::kCount, false},
    {std::int64_t{34}, "slow", Bound::kCount, false},
};
constexpr std::string_view cci_inputs[] = {"high", "low", "close"};
constexpr ParamSpec cci_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
    {0.015, "c", Bound::kPositive, false},
};
constexpr std::string_view willr_inputs[] = {"high", "low", "close"};
constexpr ParamSpec willr_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view tsi_inputs[] = {"close"};
constexpr ParamSpec tsi_params[] = {
    {std::int64_t{13}, "fast", Bound::kCount, false},
    {std::int64_t{25}, "slow", Bound::kCount, false},
    {std::int64_t{13}, "signal", Bound::kCount, false},
};
constexpr std::string_view cmo_inputs[] = {"close"};
constexpr ParamSpec cmo_params[] = {
    {std::int64_t{9}, "length", Bound::kCount, false},
};
constexpr std::string_view uo_inputs[] = {"high", "low", "close"};
constexpr ParamSpec uo_params[] = {
    {std::int64_t{7}, "fast", Bound::kCount, false},
    {std::int64_t{14}, "medium", Bound::kCount, false},
    {std::int64_t{28}, "slow", Bound::kCount, false},
};
constexpr std::string_view fisher_inputs[] = {"high", "low"};
constexpr ParamSpec fisher_params[] = {
    {std::int64_t{9}, "length", Bound::kCount, false},
    {std::int64_t{1}, "signal", Bound::kCount, false},
};
constexpr std::string_view cg_inputs[] = {"close"};
constexpr ParamSpec cg_params[] = {
    {std::int64_t{10}, "length", Bound::kCount, false},
};
constexpr std::string_view kst_inputs[] = {"close"};
// With nine parameters this is the widest row. table_is_consistent compares each row's parameter
// count against kMaxParams, so kMaxParams is at least 9 for the static_assert to pass. The last
// five entries set the fourth field to true, while every other parameter in the table sets it to
// false.
constexpr ParamSpec kst_params[] = {
    {std::int64_t{10}, "roc1", Bound::kCount, false}, {std::int64_t{15}, "roc2", Bound::kCount, false},
    {std::int64_t{20}, "roc3", Bound::kCount, false}, {std::int64_t{30}, "roc4", Bound::kCount, false},
    {std::int64_t{10}, "sma1", Bound::kCount, true},  {std::int64_t{10}, "sma2", Bound::kCount, true},
    {std::int64_t{10}, "sma3", Bound::kCount, true},  {std::int64_t{15}, "sma4", Bound::kCount, true},
    {std::int64_t{9}, "signal", Bound::kCount, true},
};
constexpr std::string_view macd_inputs[] = {"close"};
// fast and slow are each bounded to at least 2 separately. Their order, for example fast below
// slow, is not checked here.
constexpr ParamSpec macd_params[] = {
    {std::int64_t{12}, "fast", Bound::kCountFrom2, false},
    {std::int64_t{26}, "slow", Bound::kCountFrom2, false},
    {std::int64_t{9}, "signal", Bound::kCount, false},
};
constexpr std::string_view bbands_inputs[] = {"close"};
constexpr ParamSpec bbands_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
    {2.0, "std", Bound::kPositive, false},
};
constexpr std::string_view kc_inputs[] = {"high", "low", "close"};
constexpr ParamSpec kc_params[] = {
    {std::int64_t{20}, "length", Bound::kCount, false},
    {2.0, "scalar", Bound::kPositive, false},
};
constexpr std::string_view atr_inputs[] = {"high", "low", "close"};
constexpr ParamSpec atr_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view stdev_inputs[] = {"close"};
constexpr ParamSpec stdev_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view donchian_inputs[] = {"high", "low"};
constexpr ParamSpec donchian_params[] = {
    {std::int64_t{20}, "lower_length", Bound::kCount, false},
    {std::int64_t{20}, "upper_length", Bound::kCount, false},
};
constexpr std::string_view massi_inputs[] = {"high", "low"};
constexpr ParamSpec massi_params[] = {
    {std::int64_t{9}, "fast", Bound::kCount, false},
    {std::int64_t{25}, "slow", Bound::kCount, false},
};
constexpr std::string_view ui_inputs[] = {"close"};
constexpr ParamSpec ui_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view squeeze_inputs[] = {"high", "low", "close"};
// bb_length and kc_length share a default but not a bound: kc_length must be at least 2, while
// bb_length may be 1.
constexpr ParamSpec squeeze_params[] = {
    {std::int64_t{20}, "bb_length", Bound::kCount, false},
    {2.0, "bb_std", Bound::kPositive, false},
    {std::int64_t{20}, "kc_length", Bound::kCountFrom2, false},
    {1.5, "kc_scalar", Bound::kPositive, false},
};
constexpr std::string_view squeeze_pro_inputs[] = {"high", "low", "close"};
// Same as squeeze without kc_scalar, so this row has three parameters instead of four.
constexpr ParamSpec squeeze_pro_params[] = {
    {std::int64_t{20}, "bb_length", Bound::kCount, false},
    {2.0, "bb_std", Bound::kPositive, false},
    {std::int64_t{20}, "kc_length", Bound::kCountFrom2, false},
};
// This input list has no matching params array. Its row passes {} as the params, giving an empty
// span, so the parameter loop in table_is_consistent checks nothing for it. obv, ad, hl2, hlc3 and
// ohlc4 work the same way.
constexpr std::string_view true_range_inputs[] = {"high", "low", "close"};
constexpr std::string_view obv_inputs[] = {"close", "volume"};
constexpr std::string_view cmf_inputs[] = {"high", "low", "close", "volume"};
constexpr ParamSpec cmf_params[] = {
    {std::int64_t{20}, "length", Bound::kCount, false},
};
constexpr std::string_view ad_inputs[] = {"high", "low", "close", "volume"};
constexpr std::string_view vp_inputs[] = {"close", "volume"};
constexpr ParamSpec vp_params[] = {
    {std::int64_t{10}, "width", Bound::kCount, false},
};
// This is the only row with a "group" input, alongside the four price and volume inputs.
constexpr std::string_view vwap_inputs[] = {"high", "low", "close", "volume", "group"};
// A kText default passes default_within_bound when it holds the string alternative, is non-empty,
// and has no choices. "D" meets all three.
constexpr ParamSpec vwap_params[] = {
    {std::string_view{"D"}, "anchor", Bound::kText, false},
};
constexpr std::string_view pvo_inputs[] = {"volume"};
constexpr ParamSpec pvo_params[] = {
    {std::int64_t{12}, "fast", Bound::kCount, false},
    {std::int64_t{26}, "slow", Bound::kCount, false},
    {std::int64_t{9}, "signal", Bound::kCount, false},
};
constexpr std::string_view efi_inputs[] = {"close", "volume"};
constexpr ParamSpec efi_params[] = {
    {std::int64_t{13}, "length", Bound::kCount, false},
};
constexpr std::string_view eom_inputs[] = {"high", "low", "close", "volume"};
// divisor is the only kPositive default written as an integer. The int branch of the kPositive
// case accepts it because 100000000 > 0, so the double alternative is not needed.
constexpr ParamSpec eom_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
    {std::int64_t{100000000}, "divisor", Bound::kPositive, false},
};
constexpr std::string_view nvi_inputs[] = {"close", "volume"};
// The default 1 is the smallest value that kCount allows.
constexpr ParamSpec nvi_params[] = {
    {std::int64_t{1}, "length", Bound::kCount, false},
};
constexpr std::string_view mfi_inputs[] = {"high", "low", "close", "volume"};
constexpr ParamSpec mfi_params[] = {
    {std::int64_t{14}, "length", Bound::kCountFrom2, false},
};
constexpr std::string_view pivots_inputs[] = {"open", "high", "low", "close"};
// This is the only kChoice parameter. Its default must equal one of the kPivotMethods entries, or
// default_within_bound fails at compile time. Inserting a method into kPivotMethods shifts the
// position of every later entry.
constexpr ParamSpec pivots_params[] = {
    {std::string_view{"traditional"}, "method", Bound::kChoice, false, kPivotMethods},
};
constexpr std::string_view mad_inputs[] = {"close"};
constexpr ParamSpec mad_params[] = {
    {std::int64_t{30}, "length", Bound::kCount, false},
};
constexpr std::string_view variance_inputs[] = {"close"};
constexpr ParamSpec variance_params[] = {
    {std::int64_t{30}, "length", Bound::kCount, false},
};
constexpr std::string_view hl2_inputs[] = {"high", "low"};
constexpr std::string_view hlc3_inputs[] = {"high", "low", "close"};
constexpr std::string_view ohlc4_inputs[] = {"open", "high", "low", "close"};
constexpr std::string_view midprice_inputs[] = {"high", "low"};
constexpr ParamSpec midprice_params[] = {
    {std::int64_t{14}, "length", Bound::kCount, false},
};
constexpr std::string_view decreasing_inputs[] = {"close"};
// With the default length 1, each close is compared with the element just before it, matching the
// rule in the row's reference text.
constexpr ParamSpec decreasing_params[] = {
    {std::int64_t{1}, "length", Bound::kCount, false},
};
constexpr std::string_view increasing_inputs[] = {"close"};
constexpr ParamSpec increasing_params[] = {
    {std::int64_t{1}, "length", Bound::kCount, false},
};

// Each row holds, in order: the lookup name, the catalog group, the input names, the parameter
// specs, a title, a reference text, a letter, the output Shape, the compute function, a count, and
// the cost. The count is 0 for the one Table-shaped row, and the cost is checked below to be
// positive.
constexpr IndicatorSpec kRows[] = {
    {"sma", "trend", sma_inputs, sma_params, "Simple Moving Average (SMA)", "TA-Lib SMA", "A", Shape::Series,
     compute_sma, 1, 2900},
    {"ema", "trend", ema_inputs, ema_params, "Exponential Moving Average (EMA)", "TA-Lib EMA", "A",
     Shape::Series, compute_ema, 1, 2700},
    {"wma", "trend", wma_inputs, wma_params, "Weighted Moving Average (WMA)", "TA-Lib WMA", "A",
     Shape::Series, compute_wma, 1, 1900},
    {"hma", "trend", hma_inputs, hma_params, "Hull Moving Average (HMA)", "TA-Lib HMA (Alan Hull)", "A",
     Shape::Series, compute_hma, 4, 4500},
    {"smma", "trend", smma_inputs, smma_params, "Smoothed Moving Average (SMMA)", "TA-Lib RMA (Wilder)", "A",
     Shape::Series, compute_smma, 1, 6900},
    {"alma", "trend", alma_inputs, alma_params, "Arnaud Legoux Moving Average (ALMA)", "LEAN ALMA (Legoux)",
     "B", Shape::Series, compute_alma, 1, 1000},
    {"vwma", "trend", vwma_inputs, vwma_params, "Volume-Weighted Moving Average (VWMA)", "LEAN VWMA", "B",
     Shape::Series, compute_vwma, 4, 12200},
    {"adx", "trend", adx_inputs, adx_params, "Average Directional Index (ADX)",
     "TA-Lib ADX/ADXR/PLUS_DI/MINUS_DI (Wilder)", "A", Shape::Frame, compute_adx, 4, 10000},
    {"ichimoku", "trend", ichimoku_inputs, ichimoku_params, "Ichimoku Cloud",
     "Hosoda / TradingView (displacement kijun - 1)", "B", Shape::Tuple, compute_ichimoku, 7, 11400},
    {"psar", "trend", psar_inputs, psar_params, "Parabolic SAR (PSAR)", "TA-Lib SAREXT (Wilder) = LEAN PSAR",
     "A", Shape::Frame, compute_psar, 4, 4300},
    {"supertrend", "trend", supertrend_inputs, supertrend_params, "Supertrend",
     "TradingView ta.supertrend = LEAN SuperTrend", "B", Shape::Frame, compute_supertrend, 5, 9600},
    {"dm", "trend", dm_inputs, dm_params, "Directional Movement (DM)",
     "TA-Lib PLUS_DM/MINUS_DM (Wilder sums)", "A", Shape::Frame, compute_dm, 2, 7400},
    {"linreg", "trend", linreg_inputs, linreg_params, "Linear Regression (LINREG)", "TA-Lib LINEARREG", "A",
     Shape::Series, compute_linreg, 1, 3300},
    {"aroon", "trend", aroon_inputs, aroon_params, "Aroon Indicator", "TA-Lib AROON/AROONOSC", "A",
     Shape::Frame, compute_aroon, 3, 5700},
    {"rsi", "momentum", rsi_inputs, rsi_params, "Relative Strength Index (RSI)", "TA-Lib RSI (Wilder)", "A",
     Shape::Series, compute_rsi, 1, 4300},
    {"stoch", "momentum", stoch_inputs, stoch_params, "Stochastic Oscillator", "TA-Lib STOCH (Lane, SMA)",
     "A", Shape::Frame, compute_stoch, 3, 7000},
    {"stochrsi", "momentum", stochrsi_inputs, stochrsi_params, "Stochastic RSI",
     "TradingView Stoch RSI on TA-Lib RSI/STOCHF", "A", Shape::Frame, compute_stochrsi, 3, 10200},
    {"mom", "momentum", mom_inputs, mom_params, "Momentum (MOM)", "TA-Lib MOM", "A", Shape::Series,
     compute_mom, 1, 530},
    {"roc", "momentum", roc_inputs, roc_params, "Rate of Change (ROC)", "TA-Lib ROC", "A", Shape::Series,
     compute_roc, 1, 830},
    {"ao", "momentum", ao_inputs, ao_params, "Awesome Oscillator (AO)", "Bill Williams / LEAN AO", "B",
     Shape::Series, compute_ao, 1, 4100},
    {"cci", "momentum", cci_inputs, cci_params, "Commodity Channel Index (CCI)", "TA-Lib CCI (Lambert)", "A",
     Shape::Series, compute_cci, 3, 4700},
    {"willr", "momentum", willr_inputs, willr_params, "Williams %R", "TA-Lib WILLR", "A", Shape::Series,
     compute_willr, 1, 3100},
    {"tsi", "momentum", tsi_inputs, tsi_params, "True Strength Index (TSI)", "LEAN TSI (Blau)", "B",
     Shape::Frame, compute_tsi, 2, 4600},
    {"cmo", "momentum", cmo_inputs, cmo_params, "Chande Momentum Oscillator (CMO)",
     "TA-Lib CMOU (Chande, unsmoothed)", "A", Shape::Series, compute_cmo, 3, 2500},
    {"uo", "momentum", uo_inputs, uo_params, "Ultimate Oscillator (UO)", "TA-Lib ULTOSC (Williams)", "A",
     Shape::Series, compute_uo, 1, 6600},
    {"fisher", "momentum", fisher_inputs, fisher_params, "Fisher Transform", "Ehlers / TradingView", "C",
     Shape::Frame, compute_fisher, 5, 17300},
    {"cg", "momentum", cg_inputs, cg_params, "Center of Gravity (COG)", "Ehlers / TradingView ta.cog", "C",
     Shape::Series, compute_cg, 2, 2900},
    {"kst", "momentum", kst_inputs, kst_params, "Know Sure Thing (KST)", "Pring / LEAN KST", "B",
     Shape::Frame, compute_kst, 6, 9200},
    {"macd", "momentum", macd_inputs, macd_params, "Moving Average Convergence Divergence (MACD)",
     "TA-Lib MACD (Appel)", "A", Shape::Frame, compute_macd, 3, 3300},
    {"bbands", "volatility", bbands_inputs, bbands_params, "Bollinger Bands",
     "TA-Lib BBANDS + LEAN BandWidth/%B", "A", Shape::Frame, compute_bbands, 5, 6800},
    {"kc", "volatility", kc_inputs, kc_params, "Keltner Channels", "TradingView Keltner Channels (EMA, TR)",
     "B", Shape::Frame, compute_kc, 3, 3400},
    {"atr", "volatility", atr_inputs, atr_params, "Average True Range (ATR)", "TA-Lib ATR (Wilder)", "A",
     Shape::Series, compute_atr, 1, 1500},
    {"stdev", "volatility", stdev_inputs, stdev_params, "Standard Deviation", "TA-Lib STDDEV (population)",
     "A", Shape::Series, compute_stdev, 1, 3600},
    {"donchian", "volatility", donchian_inputs, donchian_params, "Donchian Channels",
     "TA-Lib MIN/MAX = LEAN Donchian", "A", Shape::Frame, compute_donchian, 3, 3500},
    {"massi", "volatility", massi_inputs, massi_params, "Mass Index", "Dorsey / LEAN MassIndex", "B",
     Shape::Series, compute_massi, 2, 8000},
    {"ui", "volatility", ui_inputs, ui_params, "Ulcer Index", "Peter Martin", "C", Shape::Series, compute_ui,
     2, 7300},
    {"squeeze", "volatility", squeeze_inputs, squeeze_params, "Squeeze Momentum",
     "Carter TTM Squeeze / Dunmorrow", "C", Shape::Frame, compute_squeeze, 11, 23800},
    {"squeeze_pro", "volatility", squeeze_pro_inputs, squeeze_pro_params, "Squeeze Momentum Pro",
     "Carter TTM Squeeze Pro / Dunmorrow momentum", "C", Shape::Frame, compute_squeeze_pro, 13, 25000},
    {"true_range",
     "volatility",
     true_range_inputs,
     {},
     "True Range",
     "TA-Lib TRANGE",
     "A",
     Shape::Series,
     compute_true_range,
     1,
     840},
    {"obv",
     "volume",
     obv_inputs,
     {},
     "On-Balance Volume (OBV)",
     "TA-Lib OBV = LEAN OBV",
     "A",
     Shape::Series,
     compute_obv,
     1,
     1500},
    {"cmf", "volume", cmf_inputs, cmf_params, "Chaikin Money Flow (CMF)", "LEAN CMF (Chaikin)", "B",
     Shape::Series, compute_cmf, 2, 11800},
    {"ad",
     "volume",
     ad_inputs,
     {},
     "Accumulation/Distribution (AD)",
     "TA-Lib AD",
     "A",
     Shape::Series,
     compute_ad,
     1,
     1600},
    {"vp", "volume", vp_inputs, vp_params, "Volume Profile (VP)", "Price-binned volume profile", "C",
     Shape::Table, compute_vp, 0, 9800},
    {"vwap", "volume", vwap_inputs, vwap_params, "Volume Weighted Average Price (VWAP)",
     "Anchored VWAP of typical price (LEAN IntradayVwap)", "B", Shape::Series, compute_vwap, 1, 2900},
    {"pvo", "volume", pvo_inputs, pvo_params, "Percentage Volume Oscillator (PVO)",
     "TA-Lib PPO (EMA) on volume", "A", Shape::Frame, compute_pvo, 3, 3600},
    {"efi", "volume", efi_inputs, efi_params, "Elder's Force Index (EFI)", "LEAN ForceIndex (Elder)", "B",
     Shape::Series, compute_efi, 1, 2700},
    {"eom", "volume", eom_inputs, eom_params, "Ease of Movement (EOM)", "LEAN EMV (Arms)", "B", Shape::Series,
     compute_eom, 1, 2800},
    {"nvi", "volume", nvi_inputs, nvi_params, "Negative Volume Index (NVI)", "Fosback", "C", Shape::Series,
     compute_nvi, 1, 2500},
    {"mfi", "volume", mfi_inputs, mfi_params, "Money Flow Index (MFI)", "TA-Lib MFI", "A", Shape::Series,
     compute_mfi, 1, 3400},
    {"pivots", "statistics", pivots_inputs, pivots_params, "Pivot Points",
     "TradingView Pivot Points Standard", "C", Shape::Frame, compute_pivots, 9, 9900},
    {"mad", "statistics", mad_inputs, mad_params, "Mean Absolute Deviation (MAD)",
     "LEAN MeanAbsoluteDeviation", "B", Shape::Series, compute_mad, 2, 6200},
    {"variance", "statistics", variance_inputs, variance_params, "Variance", "TA-Lib VAR (population)", "A",
     Shape::Series, compute_variance, 1, 3400},
    {"hl2",
     "statistics",
     hl2_inputs,
     {},
     "High-Low Average (HL2)",
     "TA-Lib MEDPRICE",
     "A",
     Shape::Series,
     compute_hl2,
     1,
     560},
    {"hlc3",
     "statistics",
     hlc3_inputs,
     {},
     "High-Low-Close Average (HLC3)",
     "TA-Lib TYPPRICE",
     "A",
     Shape::Series,
     compute_hlc3,
     1,
     840},
    {"ohlc4",
     "statistics",
     ohlc4_inputs,
     {},
     "Open-High-Low-Close Average (OHLC4)",
     "TA-Lib AVGPRICE",
     "A",
     Shape::Series,
     compute_ohlc4,
     1,
     740},
    {"midprice", "statistics", midprice_inputs, midprice_params, "Midprice", "TA-Lib MIDPRICE", "A",
     Shape::Series, compute_midprice, 1, 2300},
    {"decreasing", "statistics", decreasing_inputs, decreasing_params, "Decreasing Series",
     "close[t] < close[t - n]", "C", Shape::Series, compute_decreasing, 1, 840},
    {"increasing", "statistics", increasing_inputs, increasing_params, "Increasing Series",
     "close[t] > close[t - n]", "C", Shape::Series, compute_increasing, 1, 880},
};

// The row count is 14 trend + 15 momentum + 10 volatility + 10 volume + 9 statistics = 58. Adding
// or removing a row means updating this number.
static_assert(std::size(kRows) == 58);
// Every row weighs its calls: a row without a cost figure would never release the lock.
static_assert(std::ranges::all_of(kRows, [](const IndicatorSpec& row) { return row.cost > 0; }));

// Every fact of a parameter agrees with its bound: a default of the bound's kind within it (the
// `divisor` of `eom` is the one number given as an int), choices exactly for a choice, and no
// row with more parameters than a call holds.
constexpr bool default_within_bound(const ParamSpec& p) {
  // A std::variant holds exactly one alternative, so at most one of these three pointers is
  // non-null. The switch below tests the one that the bound expects.
  const auto* i = std::get_if<std::int64_t>(&p.default_value);
  const auto* f = std::get_if<double>(&p.default_value);
  const auto* t = std::get_if<std::string_view>(&p.default_value);
  switch (p.bound) {
    case Bound::kCount:
      // For example, sma's length of 14 passes. A count default of 0, a double default, or a
      // parameter with choices would each return false.
      return i != nullptr && *i >= 1 && p.choices.empty();
    case Bound::kCountFrom2:
      // This applies the same rule as kCount but with 2 as the minimum. For example, rsi's length
      // of 14 passes.
      return i != nullptr && *i >= 2 && p.choices.empty();
    case Bound::kPositive:
      // Either alternative is accepted. A double default must lie strictly between 0 and 1e308,
      // which rejects 0, negatives, and infinity. NaN also fails, because every comparison with
      // NaN is false.
      return ((i != nullptr && *i > 0) || (f != nullptr && *f > 0.0 && *f < 1e308)) && p.choices.empty();
    case Bound::kUnitInterval:
      // The check is inclusive at both ends, so 0.0 and 1.0 pass. An integer default never passes
      // here.
      return f != nullptr && *f >= 0.0 && *f <= 1.0 && p.choices.empty();
    case Bound::kText:
      // The default must be non-empty text, and a choices list here would make the row fail.
      return t != nullptr && !t->empty() && p.choices.empty();
    case Bound::kChoice:
      // A kChoice parameter needs both a text default and a non-empty choices list. Missing either
      // fails immediately, before any comparison is made.
      if (t == nullptr || p.choices.empty()) return false;
      // The loop matches by exact, case-sensitive string equality. For pivots, "traditional"
      // matches the first entry.
      for (std::string_view c : p.choices) {
        if (c == *t) return true;
      }
      // A default that names no listed choice fails.
      return false;
  }
  // This line is reached only for a Bound value outside the enumerators handled above, which the
  // check treats as inconsistent.
  return false;
}

// This runs only through the static_assert below. Any failing row stops compilation instead of
// producing a bad table at run time.
constexpr bool table_is_consistent() {
  for (const IndicatorSpec& row : kRows) {
    // Each row's parameter count must fit within kMaxParams, and every row must have a compute
    // function. Either failure rejects the whole table.
    if (row.params.size() > kMaxParams || row.compute == nullptr) return false;
    for (const ParamSpec& p : row.params) {
      if (!default_within_bound(p)) return false;
    }
  }
  return true;
}
static_assert(table_is_consistent());

}  // namespace

// This span views the static kRows array. Pointers into it, such as those returned by
// find_indicator, stay valid for the whole run of the program.
const std::span<const IndicatorSpec> INDICATOR_TABLE{kRows};

// This maps each bound to a type name: both count bounds give "int", both real bounds give
// "float", and text and choice give "str". For example, alma's offset yields "float" and pivots'
// method yields "str".
std::string_view annotation(Bound bound) noexcept {
  switch (bound) {
    case Bound::kCount:
    case Bound::kCountFrom2:
      return "int";
    case Bound::kPositive:
    case Bound::kUnitInterval:
      return "float";
    case Bound::kText:
    case Bound::kChoice:
      return "str";
  }
  // This line is reached only for a value outside the enumerators, which falls back to the same
  // "str" as text.
  return "str";
}

// This is a linear scan over the 58 rows using exact, case-sensitive comparison. The first row
// with a matching name wins, and an unknown name yields nullptr, which callers must test before
// dereferencing.
const IndicatorSpec* find_indicator(std::string_view name) noexcept {
  for (const IndicatorSpec& row : INDICATOR_TABLE) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// This returns the position of the first parameter with the given name, or row.params.size() when
// no parameter matches, so callers must compare the result with the size before indexing. For
// example, for macd "slow" gives 1, while an unknown name gives 3. For a row with no parameters,
// every name gives 0, which equals the size.
std::size_t param_index(const IndicatorSpec& row, std::string_view name) noexcept {
  std::size_t i = 0;
  while (i < row.params.size() && row.params[i].name != name) ++i;
  return i;
}

}  // namespace kd::ta
