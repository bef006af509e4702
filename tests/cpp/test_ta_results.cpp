#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ta/results.hpp"

namespace {

using kd::ta::Flags;
using kd::ta::NumberParam;
using kd::ta::Series;
using kd::ta::Shape;
using kd::ta::TaResult;

Series s(std::size_t n = 3) { return Series(n, 1.0); }
Flags f(std::size_t n = 3) { return Flags(n, 0); }
NumberParam fl(double v) { return NumberParam{v}; }
NumberParam in(std::int64_t v) { return NumberParam{v}; }

struct Expected {
  std::string name;
  std::vector<std::string> columns;  // an "i:" prefix marks an int64 column
  std::string category;
  Shape shape;
};

void check(const TaResult& r, const Expected& e) {
  SCOPED_TRACE(e.name);
  EXPECT_EQ(r.name, e.name);
  EXPECT_STREQ(r.category, e.category.c_str());
  EXPECT_EQ(r.shape, e.shape);
  std::vector<std::string> got;
  for (const auto& c : r.columns) got.push_back((c.is_int() ? "i:" : "") + c.name);
  EXPECT_EQ(got, e.columns);
  for (const auto& c : r.columns) EXPECT_EQ(c.size(), 3u) << c.name;
  if (e.shape != Shape::Tuple) {
    EXPECT_TRUE(r.span.empty());
  }
}

// Every builder with the indicator table's defaults gives the names of the result table.
TEST(TaResults, NamesColumnsCategoriesAndShapesWithDefaults) {
  using namespace kd::ta;
  const Shape S = Shape::Series, F = Shape::Frame;
  check(sma_result(14, s()), {"SMA_14", {"SMA_14"}, "overlap", S});
  check(ema_result(14, s()), {"EMA_14", {"EMA_14"}, "overlap", S});
  check(wma_result(10, s()), {"WMA_10", {"WMA_10"}, "overlap", S});
  check(hma_result(10, s()), {"HMA_10", {"HMA_10"}, "overlap", S});
  check(smma_result(7, s()), {"SMMA_7", {"SMMA_7"}, "overlap", S});
  check(alma_result(10, fl(6.0), fl(0.85), s()), {"ALMA_10_6.0_0.85", {"ALMA_10_6.0_0.85"}, "overlap", S});
  check(vwma_result(20, s()), {"VWMA_20", {"VWMA_20"}, "overlap", S});
  check(adx_result(14, s(), s(), s(), s()),
        {"ADX_14", {"ADX_14", "ADXR_14", "DMP_14", "DMN_14"}, "trend", F});
  check(psar_result(fl(0.02), fl(0.2), s(), s(), s(), f()),
        {"PSAR_0.02_0.2",
         {"PSARl_0.02_0.2", "PSARs_0.02_0.2", "PSARaf_0.02_0.2", "i:PSARr_0.02_0.2"},
         "trend",
         F});
  check(supertrend_result(10, fl(3.0), s(), s(), s(), s()),
        {"SUPERT_10_3.0",
         {"SUPERT_10_3.0", "SUPERTd_10_3.0", "SUPERTl_10_3.0", "SUPERTs_10_3.0"},
         "overlap",
         F});
  check(dm_result(14, s(), s()), {"DM_14", {"DMP_14", "DMN_14"}, "momentum", F});
  check(linreg_result(14, s()), {"LINREG_14", {"LINREG_14"}, "overlap", S});
  check(aroon_result(14, s(), s(), s()), {"AROON_14", {"AROOND_14", "AROONU_14", "AROONOSC_14"}, "trend", F});
  check(rsi_result(14, s()), {"RSI_14", {"RSI_14"}, "momentum", S});
  check(stoch_result(14, 3, 3, s(), s(), s()),
        {"STOCH_14_3_3", {"STOCHk_14_3_3", "STOCHd_14_3_3", "STOCHh_14_3_3"}, "momentum", F});
  check(stochrsi_result(14, 14, 3, 3, s(), s()),
        {"STOCHRSI_14_14_3_3", {"STOCHRSIk_14_14_3_3", "STOCHRSId_14_14_3_3"}, "momentum", F});
  check(mom_result(10, s()), {"MOM_10", {"MOM_10"}, "momentum", S});
  check(roc_result(9, s()), {"ROC_9", {"ROC_9"}, "momentum", S});
  check(ao_result(5, 34, s()), {"AO_5_34", {"AO_5_34"}, "momentum", S});
  check(cci_result(14, fl(0.015), s()), {"CCI_14_0.015", {"CCI_14_0.015"}, "momentum", S});
  check(willr_result(14, s()), {"WILLR_14", {"WILLR_14"}, "momentum", S});
  check(tsi_result(13, 25, 13, s(), s()), {"TSI_13_25_13", {"TSI_13_25_13", "TSIs_13_25_13"}, "momentum", F});
  check(cmo_result(9, s()), {"CMO_9", {"CMO_9"}, "momentum", S});
  check(uo_result(7, 14, 28, s()), {"UO_7_14_28", {"UO_7_14_28"}, "momentum", S});
  check(fisher_result(9, 1, s(), s()), {"FISHERT_9_1", {"FISHERT_9_1", "FISHERTs_9_1"}, "momentum", F});
  check(cg_result(10, s()), {"CG_10", {"CG_10"}, "momentum", S});
  check(kst_result({10, 15, 20, 30}, {10, 10, 10, 15}, 9, s(), s()),
        {"KST_10_15_20_30_10_10_10_15_9", {"KST_10_15_20_30_10_10_10_15", "KSTs_9"}, "momentum", F});
  check(macd_result(12, 26, 9, s(), s(), s()),
        {"MACD_12_26_9", {"MACD_12_26_9", "MACDh_12_26_9", "MACDs_12_26_9"}, "momentum", F});
  check(bbands_result(14, fl(2.0), s(), s(), s(), s(), s()),
        {"BBANDS_14_2.0",
         {"BBL_14_2.0", "BBM_14_2.0", "BBU_14_2.0", "BBB_14_2.0", "BBP_14_2.0"},
         "volatility",
         F});
  check(kc_result(20, fl(2.0), s(), s(), s()),
        {"KCe_20_2.0", {"KCLe_20_2.0", "KCBe_20_2.0", "KCUe_20_2.0"}, "volatility", F});
  check(atr_result(14, s()), {"ATRr_14", {"ATRr_14"}, "volatility", S});
  check(stdev_result(14, s()), {"STDEV_14", {"STDEV_14"}, "statistics", S});
  check(donchian_result(20, 20, s(), s(), s()),
        {"DC_20_20", {"DCL_20_20", "DCM_20_20", "DCU_20_20"}, "volatility", F});
  check(massi_result(9, 25, s()), {"MASSI_9_25", {"MASSI_9_25"}, "volatility", S});
  check(ui_result(14, s()), {"UI_14", {"UI_14"}, "volatility", S});
  check(squeeze_result(20, fl(2.0), 20, fl(1.5), s(), f(), f(), f()),
        {"SQZ_20_2.0_20_1.5", {"SQZ_20_2.0_20_1.5", "i:SQZ_ON", "i:SQZ_OFF", "i:SQZ_NO"}, "momentum", F});
  check(squeeze_pro_result(20, fl(2.0), 20, s(), f(), f(), f(), f(), f()),
        {"SQZPRO_20_2.0_20_2.0_1.5_1.0",
         {"SQZPRO_20_2.0_20_2.0_1.5_1.0", "i:SQZPRO_ON_WIDE", "i:SQZPRO_ON_NORMAL", "i:SQZPRO_ON_NARROW",
          "i:SQZPRO_OFF", "i:SQZPRO_NO"},
         "momentum",
         F});
  check(true_range_result(s()), {"TRUERANGE_1", {"TRUERANGE_1"}, "volatility", S});
  check(obv_result(s()), {"OBV", {"OBV"}, "volume", S});
  check(cmf_result(20, s()), {"CMF_20", {"CMF_20"}, "volume", S});
  check(ad_result(s()), {"AD", {"AD"}, "volume", S});
  check(vwap_result("D", s()), {"VWAP_D", {"VWAP_D"}, "overlap", S});
  check(pvo_result(12, 26, 9, s(), s(), s()),
        {"PVO_12_26_9", {"PVO_12_26_9", "PVOh_12_26_9", "PVOs_12_26_9"}, "momentum", F});
  check(efi_result(13, s()), {"EFI_13", {"EFI_13"}, "volume", S});
  check(eom_result(14, in(100000000), s()), {"EOM_14_100000000", {"EOM_14_100000000"}, "volume", S});
  check(nvi_result(1, s()), {"NVI_1", {"NVI_1"}, "volume", S});
  check(mfi_result(14, s()), {"MFI_14", {"MFI_14"}, "volume", S});
  check(pivots_result("traditional", std::vector<Series>(9, s())),
        {"PIVOTS_TRAD_D",
         {"PIVOTS_TRAD_D_P", "PIVOTS_TRAD_D_S1", "PIVOTS_TRAD_D_S2", "PIVOTS_TRAD_D_S3", "PIVOTS_TRAD_D_S4",
          "PIVOTS_TRAD_D_R1", "PIVOTS_TRAD_D_R2", "PIVOTS_TRAD_D_R3", "PIVOTS_TRAD_D_R4"},
         "overlap",
         F});
  check(mad_result(30, s()), {"MAD_30", {"MAD_30"}, "statistics", S});
  check(variance_result(30, s()), {"VAR_30", {"VAR_30"}, "statistics", S});
  check(hl2_result(s()), {"HL2", {"HL2"}, "overlap", S});
  check(hlc3_result(s()), {"HLC3", {"HLC3"}, "overlap", S});
  check(ohlc4_result(s()), {"OHLC4", {"OHLC4"}, "overlap", S});
  check(midprice_result(14, s()), {"MIDPRICE_14", {"MIDPRICE_14"}, "overlap", S});
  check(decreasing_result(1, f()), {"DEC_1", {"i:DEC_1"}, "trend", S});
  check(increasing_result(1, f()), {"INC_1", {"i:INC_1"}, "trend", S});
}

TEST(TaResults, IchimokuIsATupleWithTwoSpanColumnsOfKijunRows) {
  const TaResult r = kd::ta::ichimoku_result(9, 26, 52, s(), s(), s(), s(), s(), s(26), s(26));
  check(r, {"ICHIMOKU_9_26_52", {"ISA_9", "ISB_26", "ITS_9", "IKS_26", "ICS_26"}, "overlap", Shape::Tuple});
  ASSERT_EQ(r.span.size(), 2u);
  EXPECT_EQ(r.span[0].name, "ISA_9");
  EXPECT_EQ(r.span[1].name, "ISB_26");
  EXPECT_EQ(r.span[0].size(), 26u);
  EXPECT_EQ(r.span[1].size(), 26u);
}

TEST(TaResults, VolumeProfileIsATableOfBins) {
  const TaResult r = kd::ta::vp_result(10, s(10), s(10), s(10), s(10), s(10), s(10), s(10));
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

TEST(TaResults, FloatParametersKeepTheKindTheyWereGivenIn) {
  EXPECT_EQ(kd::ta::bbands_result(14, in(2), s(), s(), s(), s(), s()).columns[4].name, "BBP_14_2");
  EXPECT_EQ(kd::ta::eom_result(14, fl(1e8), s()).name, "EOM_14_100000000.0");
  EXPECT_EQ(kd::ta::eom_result(14, fl(1e16), s()).name, "EOM_14_1e+16");
  EXPECT_EQ(kd::ta::cci_result(14, fl(0.00001), s()).name, "CCI_14_1e-05");
  EXPECT_EQ(kd::ta::psar_result(in(1), fl(0.5), s(), s(), s(), f()).columns[3].name, "PSARr_1_0.5");
}

TEST(TaResults, TextParametersAreUpperCased) {
  EXPECT_EQ(kd::ta::pivots_result("woodie", std::vector<Series>(9, s())).columns[8].name, "PIVOTS_WOOD_D_R4");
  EXPECT_EQ(kd::ta::pivots_result("camarilla", std::vector<Series>(9, s())).name, "PIVOTS_CAMA_D");
  EXPECT_EQ(kd::ta::vwap_result("w", s()).name, "VWAP_W");
  EXPECT_EQ(kd::ta::vwap_result("tuần", s()).name, "VWAP_TUẦN");
  EXPECT_EQ(kd::ta::vwap_result("đợt 1", s()).name, "VWAP_ĐỢT 1");
  EXPECT_EQ(kd::ta::upper_text("straße ÿ ǆ σς ж ա ɐ ŉ"), "STRASSE Ÿ Ǆ ΣΣ Ж Ա Ɐ ʼN");
  EXPECT_EQ(kd::ta::first_chars("ừừừừừ", 4), "ừừừừ");
  EXPECT_EQ(kd::ta::first_chars("ab", 4), "ab");
}

TEST(TaResults, PrefixedColumnsPairAsFarAsTheShorterList) {
  const std::string_view names[] = {"P", "S1", "S2"};
  std::vector<Series> arrays{s(), s()};
  const auto cols = kd::ta::prefixed_columns("X", names, std::move(arrays));
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[1].name, "X_S1");
}

}  // namespace
