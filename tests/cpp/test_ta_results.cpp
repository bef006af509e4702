// The names, columns, categories and shapes of every indicator's result, through the engine's
// entry with the table's defaults and with values of other kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ta/engine.hpp"
#include "ta/results.hpp"
#include "ta/table.hpp"
#include "test_helpers.hpp"

namespace {

using kd::ta::ParamMap;
using kd::ta::Series;
using kd::ta::Shape;
using kd::ta::TaResult;
using test_helpers::result_of;

// check() compares the length of every non-Table column to this count, so each Series, Frame and
// Tuple result must hold exactly one value per input bar. The longest default visible in the
// expected names is ichimoku's 52, well under 120.
constexpr std::size_t kRows = 120;  // enough for every default window

// Both statics are built once, on the first call, and every test in this file then shares them.
// `data` is static as well as `in`, so whatever `in` takes from it stays alive for the whole run.
const kd::ta::TaInputs& bars() {
  static const test_helpers::Ohlcv data = test_helpers::make_ohlcv(kRows);
  static const kd::ta::TaInputs in = data.inputs();
  return in;
}

// One expected result. `columns` lists the names in order, and an int64 column's name carries an
// "i:" prefix, so one vector comparison checks both name and kind.
struct Expected {
  std::string name;
  std::vector<std::string> columns;  // an "i:" prefix marks an int64 column
  std::string category;
  Shape shape;
};

// SCOPED_TRACE tags every failure below with the expected result name. The category is compared
// with STREQ because `r.category` is a C string. The column list is then rebuilt in the same "i:"
// notation as Expected and compared in order.
void check(const TaResult& r, const Expected& e) {
  SCOPED_TRACE(e.name);
  EXPECT_EQ(r.name, e.name);
  EXPECT_STREQ(r.category, e.category.c_str());
  EXPECT_EQ(r.shape, e.shape);
  std::vector<std::string> got;
  // For example, the int64 column DEC_1 becomes "i:DEC_1" and the double column SMA_14 stays
  // "SMA_14".
  for (const auto& c : r.columns) got.push_back((c.is_int() ? "i:" : "") + c.name);
  EXPECT_EQ(got, e.columns);
  // A Table result's columns hold bins rather than one value per bar, so their length is not
  // kRows. vp, for instance, has 10 rows.
  if (e.shape != Shape::Table) {
    for (const auto& c : r.columns) EXPECT_EQ(c.size(), kRows) << c.name;
  }
  // Only Tuple results carry extra span columns. For every other shape, a non-empty span is a
  // failure.
  if (e.shape != Shape::Tuple) {
    EXPECT_TRUE(r.span.empty());
  }
}

// Every indicator with the indicator table's defaults gives the names of the result table.
TEST(TaResults, NamesColumnsCategoriesAndShapesWithDefaults) {
  // S and F only keep the table below short. Every expected name encodes the table's defaults,
  // e.g. SMA_14 for a length of 14. Float defaults print with a decimal point, as in 2.0, while
  // eom's integer divisor prints as 100000000.
  const Shape S = Shape::Series, F = Shape::Frame;
  const std::pair<std::string_view, Expected> cases[] = {
      {"sma", {"SMA_14", {"SMA_14"}, "overlap", S}},
      {"ema", {"EMA_14", {"EMA_14"}, "overlap", S}},
      {"wma", {"WMA_10", {"WMA_10"}, "overlap", S}},
      {"hma", {"HMA_10", {"HMA_10"}, "overlap", S}},
      {"smma", {"SMMA_7", {"SMMA_7"}, "overlap", S}},
      {"alma", {"ALMA_10_6.0_0.85", {"ALMA_10_6.0_0.85"}, "overlap", S}},
      {"vwma", {"VWMA_20", {"VWMA_20"}, "overlap", S}},
      {"adx", {"ADX_14", {"ADX_14", "ADXR_14", "DMP_14", "DMN_14"}, "trend", F}},
      {"psar",
       {"PSAR_0.02_0.2",
        {"PSARl_0.02_0.2", "PSARs_0.02_0.2", "PSARaf_0.02_0.2", "i:PSARr_0.02_0.2"},
        "trend",
        F}},
      {"supertrend",
       {"SUPERT_10_3.0",
        {"SUPERT_10_3.0", "SUPERTd_10_3.0", "SUPERTl_10_3.0", "SUPERTs_10_3.0"},
        "overlap",
        F}},
      {"dm", {"DM_14", {"DMP_14", "DMN_14"}, "momentum", F}},
      {"linreg", {"LINREG_14", {"LINREG_14"}, "overlap", S}},
      {"aroon", {"AROON_14", {"AROOND_14", "AROONU_14", "AROONOSC_14"}, "trend", F}},
      {"rsi", {"RSI_14", {"RSI_14"}, "momentum", S}},
      {"stoch", {"STOCH_14_3_3", {"STOCHk_14_3_3", "STOCHd_14_3_3", "STOCHh_14_3_3"}, "momentum", F}},
      {"stochrsi", {"STOCHRSI_14_14_3_3", {"STOCHRSIk_14_14_3_3", "STOCHRSId_14_14_3_3"}, "momentum", F}},
      {"mom", {"MOM_10", {"MOM_10"}, "momentum", S}},
      {"roc", {"ROC_9", {"ROC_9"}, "momentum", S}},
      {"ao", {"AO_5_34", {"AO_5_34"}, "momentum", S}},
      {"cci", {"CCI_14_0.015", {"CCI_14_0.015"}, "momentum", S}},
      {"willr", {"WILLR_14", {"WILLR_14"}, "momentum", S}},
      {"tsi", {"TSI_13_25_13", {"TSI_13_25_13", "TSIs_13_25_13"}, "momentum", F}},
      {"cmo", {"CMO_9", {"CMO_9"}, "momentum", S}},
      {"uo", {"UO_7_14_28", {"UO_7_14_28"}, "momentum", S}},
      {"fisher", {"FISHERT_9_1", {"FISHERT_9_1", "FISHERTs_9_1"}, "momentum", F}},
      {"cg", {"CG_10", {"CG_10"}, "momentum", S}},
      {"kst", {"KST_10_15_20_30_10_10_10_15_9", {"KST_10_15_20_30_10_10_10_15", "KSTs_9"}, "momentum", F}},
      {"macd", {"MACD_12_26_9", {"MACD_12_26_9", "MACDh_12_26_9", "MACDs_12_26_9"}, "momentum", F}},
      {"bbands",
       {"BBANDS_14_2.0",
        {"BBL_14_2.0", "BBM_14_2.0", "BBU_14_2.0", "BBB_14_2.0", "BBP_14_2.0"},
        "volatility",
        F}},
      {"kc", {"KCe_20_2.0", {"KCLe_20_2.0", "KCBe_20_2.0", "KCUe_20_2.0"}, "volatility", F}},
      {"atr", {"ATRr_14", {"ATRr_14"}, "volatility", S}},
      {"stdev", {"STDEV_14", {"STDEV_14"}, "statistics", S}},
      {"donchian", {"DC_20_20", {"DCL_20_20", "DCM_20_20", "DCU_20_20"}, "volatility", F}},
      {"massi", {"MASSI_9_25", {"MASSI_9_25"}, "volatility", S}},
      {"ui", {"UI_14", {"UI_14"}, "volatility", S}},
      {"squeeze",
       {"SQZ_20_2.0_20_1.5", {"SQZ_20_2.0_20_1.5", "i:SQZ_ON", "i:SQZ_OFF", "i:SQZ_NO"}, "momentum", F}},
      {"squeeze_pro",
       {"SQZPRO_20_2.0_20_2.0_1.5_1.0",
        {"SQZPRO_20_2.0_20_2.0_1.5_1.0", "i:SQZPRO_ON_WIDE", "i:SQZPRO_ON_NORMAL", "i:SQZPRO_ON_NARROW",
         "i:SQZPRO_OFF", "i:SQZPRO_NO"},
        "momentum",
        F}},
      {"true_range", {"TRUERANGE_1", {"TRUERANGE_1"}, "volatility", S}},
      {"obv", {"OBV", {"OBV"}, "volume", S}},
      {"cmf", {"CMF_20", {"CMF_20"}, "volume", S}},
      {"ad", {"AD", {"AD"}, "volume", S}},
      {"vwap", {"VWAP_D", {"VWAP_D"}, "overlap", S}},
      {"pvo", {"PVO_12_26_9", {"PVO_12_26_9", "PVOh_12_26_9", "PVOs_12_26_9"}, "momentum", F}},
      {"efi", {"EFI_13", {"EFI_13"}, "volume", S}},
      {"eom", {"EOM_14_100000000", {"EOM_14_100000000"}, "volume", S}},
      {"nvi", {"NVI_1", {"NVI_1"}, "volume", S}},
      {"mfi", {"MFI_14", {"MFI_14"}, "volume", S}},
      {"pivots",
       {"PIVOTS_TRAD_D",
        {"PIVOTS_TRAD_D_P", "PIVOTS_TRAD_D_S1", "PIVOTS_TRAD_D_S2", "PIVOTS_TRAD_D_S3", "PIVOTS_TRAD_D_S4",
         "PIVOTS_TRAD_D_R1", "PIVOTS_TRAD_D_R2", "PIVOTS_TRAD_D_R3", "PIVOTS_TRAD_D_R4"},
        "overlap",
        F}},
      {"mad", {"MAD_30", {"MAD_30"}, "statistics", S}},
      {"variance", {"VAR_30", {"VAR_30"}, "statistics", S}},
      {"hl2", {"HL2", {"HL2"}, "overlap", S}},
      {"hlc3", {"HLC3", {"HLC3"}, "overlap", S}},
      {"ohlc4", {"OHLC4", {"OHLC4"}, "overlap", S}},
      {"midprice", {"MIDPRICE_14", {"MIDPRICE_14"}, "overlap", S}},
      {"decreasing", {"DEC_1", {"i:DEC_1"}, "trend", S}},
      {"increasing", {"INC_1", {"i:INC_1"}, "trend", S}},
  };
  // No parameter map is passed, so each name and column reflects the indicator table's defaults.
  for (const auto& [indicator, expected] : cases) check(result_of(indicator, bars()), expected);
}

// Ichimoku's five main columns are bar-aligned, so check() tests them against kRows. The two span
// columns instead have 26 rows, the same 26 as the kijun default shown in IKS_26 and
// ICHIMOKU_9_26_52.
TEST(TaResults, IchimokuIsATupleWithTwoSpanColumnsOfKijunRows) {
  const TaResult r = result_of("ichimoku", bars());
  check(r, {"ICHIMOKU_9_26_52", {"ISA_9", "ISB_26", "ITS_9", "IKS_26", "ICS_26"}, "overlap", Shape::Tuple});
  ASSERT_EQ(r.span.size(), 2u);
  EXPECT_EQ(r.span[0].name, "ISA_9");
  EXPECT_EQ(r.span[1].name, "ISB_26");
  EXPECT_EQ(r.span[0].size(), 26u);
  EXPECT_EQ(r.span[1].size(), 26u);
}

// check() is not used here because a Table's columns are bins. Seven columns of 10 rows each match
// the 10 in VP_10.
TEST(TaResults, VolumeProfileIsATableOfBins) {
  const TaResult r = result_of("vp", bars());
  EXPECT_EQ(r.name, "VP_10");
  EXPECT_EQ(r.shape, Shape::Table);
  ASSERT_EQ(r.columns.size(), 7u);
  const char* names[] = {"low_close",  "mean_close",  "high_close",  "pos_volume",
                         "neg_volume", "neut_volume", "total_volume"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(r.columns[i].name, names[i]);
    EXPECT_EQ(r.columns[i].size(), 10u);
  }
}

// The name prints a value in the kind it was passed in. An int 2 for `std` gives "2" where the
// default gives "2.0", and a float 1e8 gives "100000000.0" where the integer default gives
// "100000000". columns[4] is BBP and columns[3] is PSARr, following the default column order
// above.
TEST(TaResults, FloatParametersKeepTheKindTheyWereGivenIn) {
  EXPECT_EQ(result_of("bbands", bars(), ParamMap{{"std", std::int64_t{2}}}).columns[4].name, "BBP_14_2");
  EXPECT_EQ(result_of("eom", bars(), ParamMap{{"divisor", 1e8}}).name, "EOM_14_100000000.0");
  // Large and small floats switch to exponent form: 1e16 becomes "1e+16" and 0.00001 becomes
  // "1e-05", the same spellings Python's repr gives for these floats.
  EXPECT_EQ(result_of("eom", bars(), ParamMap{{"divisor", 1e16}}).name, "EOM_14_1e+16");
  EXPECT_EQ(result_of("cci", bars(), ParamMap{{"c", 0.00001}}).name, "CCI_14_1e-05");
  EXPECT_EQ(result_of("psar", bars(), ParamMap{{"af0", std::int64_t{1}}, {"max_af", 0.5}}).columns[3].name,
            "PSARr_1_0.5");
}

// Text values are upper-cased, non-ASCII letters included: "tuần" becomes "TUẦN", and the space in
// "đợt 1" is kept. In these cases the pivot method shows as its first four letters, so woodie
// gives WOOD and camarilla gives CAMA, as traditional gives TRAD by default.
TEST(TaResults, TextParametersAreUpperCased) {
  // columns[8] is the last of the nine pivot columns, R4.
  EXPECT_EQ(result_of("pivots", bars(), ParamMap{{"method", std::string("woodie")}}).columns[8].name,
            "PIVOTS_WOOD_D_R4");
  EXPECT_EQ(result_of("pivots", bars(), ParamMap{{"method", std::string("camarilla")}}).name,
            "PIVOTS_CAMA_D");
  EXPECT_EQ(result_of("vwap", bars(), ParamMap{{"anchor", std::string("w")}}).name, "VWAP_W");
  EXPECT_EQ(result_of("vwap", bars(), ParamMap{{"anchor", std::string("tuần")}}).name, "VWAP_TUẦN");
  EXPECT_EQ(result_of("vwap", bars(), ParamMap{{"anchor", std::string("đợt 1")}}).name, "VWAP_ĐỢT 1");
}

// With three names and two arrays, only two columns come back, named prefix, underscore, name. The
// unpaired "S2" is dropped.
TEST(TaResults, PrefixedColumnsPairAsFarAsTheShorterList) {
  const std::string_view names[] = {"P", "S1", "S2"};
  std::vector<Series> arrays{Series(3, 1.0), Series(3, 1.0)};
  const auto cols = kd::ta::prefixed_columns("X", names, std::move(arrays));
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1].name, "X_S1");
}

}  // namespace
