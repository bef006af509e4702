#include "ta/results.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/numtext.hpp"

namespace kd::ta {

const char* shape_name(Shape s) noexcept {
  switch (s) {
    case Shape::Series:
      return "series";
    case Shape::Frame:
      return "frame";
    case Shape::Tuple:
      return "tuple";
    case Shape::Table:
      return "table";
  }
  return "series";
}

namespace {

// The text of one name part: counts in decimal, float-annotated values in their kind.
std::string part(std::uint64_t v) { return uint_text(v); }
std::string part(const NumberParam& v) { return param_value_text(v); }

// "_a_b_c": the parameter suffix that a result and its columns share.
template <class... Parts>
std::string suffix(const Parts&... parts) {
  std::string out;
  ((out += '_', out += part(parts)), ...);
  return out;
}

Column float_column(std::string name, Series values) { return Column{std::move(name), std::move(values)}; }
Column flag_column(std::string name, Flags values) { return Column{std::move(name), std::move(values)}; }

TaResult frame(std::string name, const char* cat, std::vector<Column> columns, Shape shape = Shape::Frame) {
  TaResult r;
  r.name = std::move(name);
  r.columns = std::move(columns);
  r.category = cat;
  r.shape = shape;
  return r;
}

// A series result named prefix + suffix.
template <class... Parts>
TaResult named_series(std::string_view prefix, const char* cat, Series v, const Parts&... parts) {
  return series_result(std::string(prefix) + suffix(parts...), cat, std::move(v));
}

// ---- UTF-8 and the Unicode upper-case mapping ----

// Decodes one code point at s[i]; invalid bytes come back one at a time as themselves (they are
// copied unchanged, never reach the mapping).
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  valid = len > 0 && i + len <= s.size();
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; valid && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) valid = false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (!valid) {
    i += 1;
    return b0;
  }
  i += len;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct UpperMapping {
  char32_t from;
  char32_t to[3];  // 0-padded
};

constexpr UpperMapping kUpperMappings[] = {
#include "ta/unicode_upper.inc"
};

}  // namespace

std::string upper_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t cp = decode(text, i, valid);
    if (!valid) {
      out += text[start];
      continue;
    }
    const auto* it = std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), cp,
                                      [](const UpperMapping& m, char32_t c) { return m.from < c; });
    if (it == std::end(kUpperMappings) || it->from != cp) {
      encode(out, cp);
      continue;
    }
    for (const char32_t up : it->to) {
      if (up != 0) encode(out, up);
    }
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) {
    bool valid = true;
    decode(text, i, valid);
  }
  return std::string(text.substr(0, i));
}

TaResult series_result(std::string name, const char* category, Series values) {
  TaResult r;
  r.columns.push_back(float_column(name, std::move(values)));
  r.name = std::move(name);
  r.category = category;
  r.shape = Shape::Series;
  return r;
}

TaResult series_result(std::string name, const char* category, Flags values) {
  TaResult r;
  r.columns.push_back(flag_column(name, std::move(values)));
  r.name = std::move(name);
  r.category = category;
  r.shape = Shape::Series;
  return r;
}

std::string param_value_text(const NumberParam& value) {
  return value.is_int() ? int_text(std::get<std::int64_t>(value.value))
                        : float_param_text(std::get<double>(value.value));
}

std::vector<Column> prefixed_columns(std::string_view result_name,
                                     std::span<const std::string_view> short_names,
                                     std::vector<Series> arrays) {
  std::vector<Column> out;
  const std::size_t count = std::min(short_names.size(), arrays.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(result_name);
    name += '_';
    name += short_names[i];
    out.push_back(float_column(std::move(name), std::move(arrays[i])));
  }
  return out;
}

// ---- overlap ----

TaResult sma_result(std::uint64_t length, Series v) {
  return named_series("SMA", category::kOverlap, std::move(v), length);
}
TaResult ema_result(std::uint64_t length, Series v) {
  return named_series("EMA", category::kOverlap, std::move(v), length);
}
TaResult wma_result(std::uint64_t length, Series v) {
  return named_series("WMA", category::kOverlap, std::move(v), length);
}
TaResult hma_result(std::uint64_t length, Series v) {
  return named_series("HMA", category::kOverlap, std::move(v), length);
}
TaResult smma_result(std::uint64_t length, Series v) {
  return named_series("SMMA", category::kOverlap, std::move(v), length);
}
TaResult alma_result(std::uint64_t length, const NumberParam& sigma, const NumberParam& offset, Series v) {
  return named_series("ALMA", category::kOverlap, std::move(v), length, sigma, offset);
}
TaResult vwma_result(std::uint64_t length, Series v) {
  return named_series("VWMA", category::kOverlap, std::move(v), length);
}
TaResult linreg_result(std::uint64_t length, Series v) {
  return named_series("LINREG", category::kOverlap, std::move(v), length);
}
TaResult midprice_result(std::uint64_t length, Series v) {
  return named_series("MIDPRICE", category::kOverlap, std::move(v), length);
}
TaResult hl2_result(Series v) { return series_result("HL2", category::kOverlap, std::move(v)); }
TaResult hlc3_result(Series v) { return series_result("HLC3", category::kOverlap, std::move(v)); }
TaResult ohlc4_result(Series v) { return series_result("OHLC4", category::kOverlap, std::move(v)); }

TaResult supertrend_result(std::uint64_t length, const NumberParam& multiplier, Series trend,
                           Series direction, Series long_line, Series short_line) {
  const std::string sfx = suffix(length, multiplier);
  std::vector<Column> cols;
  cols.push_back(float_column("SUPERT" + sfx, std::move(trend)));
  cols.push_back(float_column("SUPERTd" + sfx, std::move(direction)));
  cols.push_back(float_column("SUPERTl" + sfx, std::move(long_line)));
  cols.push_back(float_column("SUPERTs" + sfx, std::move(short_line)));
  return frame("SUPERT" + sfx, category::kOverlap, std::move(cols));
}

TaResult ichimoku_result(std::uint64_t tenkan, std::uint64_t kijun, std::uint64_t senkou, Series span_a,
                         Series span_b, Series tenkan_line, Series kijun_line, Series chikou,
                         Series span_a_ahead, Series span_b_ahead) {
  const std::string t = suffix(tenkan), k = suffix(kijun);
  std::vector<Column> cols;
  cols.push_back(float_column("ISA" + t, std::move(span_a)));
  cols.push_back(float_column("ISB" + k, std::move(span_b)));
  cols.push_back(float_column("ITS" + t, std::move(tenkan_line)));
  cols.push_back(float_column("IKS" + k, std::move(kijun_line)));
  cols.push_back(float_column("ICS" + k, std::move(chikou)));
  TaResult r =
      frame("ICHIMOKU" + suffix(tenkan, kijun, senkou), category::kOverlap, std::move(cols), Shape::Tuple);
  r.span.push_back(float_column("ISA" + t, std::move(span_a_ahead)));
  r.span.push_back(float_column("ISB" + k, std::move(span_b_ahead)));
  return r;
}

TaResult pivots_result(std::string_view method, std::vector<Series> levels) {
  static constexpr std::string_view kLevels[] = {"P", "S1", "S2", "S3", "S4", "R1", "R2", "R3", "R4"};
  std::string name = "PIVOTS_" + upper_text(first_chars(method, 4)) + "_D";
  std::vector<Column> cols = prefixed_columns(name, kLevels, std::move(levels));
  return frame(std::move(name), category::kOverlap, std::move(cols));
}

// ---- statistics ----

TaResult mad_result(std::uint64_t length, Series v) {
  return named_series("MAD", category::kStatistics, std::move(v), length);
}
TaResult variance_result(std::uint64_t length, Series v) {
  return named_series("VAR", category::kStatistics, std::move(v), length);
}
TaResult stdev_result(std::uint64_t length, Series v) {
  return named_series("STDEV", category::kStatistics, std::move(v), length);
}
TaResult decreasing_result(std::uint64_t length, Flags v) {
  return series_result("DEC" + suffix(length), category::kTrend, std::move(v));
}
TaResult increasing_result(std::uint64_t length, Flags v) {
  return series_result("INC" + suffix(length), category::kTrend, std::move(v));
}

// ---- momentum ----

TaResult rsi_result(std::uint64_t length, Series v) {
  return named_series("RSI", category::kMomentum, std::move(v), length);
}
TaResult mom_result(std::uint64_t length, Series v) {
  return named_series("MOM", category::kMomentum, std::move(v), length);
}
TaResult roc_result(std::uint64_t length, Series v) {
  return named_series("ROC", category::kMomentum, std::move(v), length);
}
TaResult ao_result(std::uint64_t fast, std::uint64_t slow, Series v) {
  return named_series("AO", category::kMomentum, std::move(v), fast, slow);
}
TaResult cci_result(std::uint64_t length, const NumberParam& c, Series v) {
  return named_series("CCI", category::kMomentum, std::move(v), length, c);
}
TaResult willr_result(std::uint64_t length, Series v) {
  return named_series("WILLR", category::kMomentum, std::move(v), length);
}
TaResult cmo_result(std::uint64_t length, Series v) {
  return named_series("CMO", category::kMomentum, std::move(v), length);
}
TaResult uo_result(std::uint64_t fast, std::uint64_t medium, std::uint64_t slow, Series v) {
  return named_series("UO", category::kMomentum, std::move(v), fast, medium, slow);
}
TaResult cg_result(std::uint64_t length, Series v) {
  return named_series("CG", category::kMomentum, std::move(v), length);
}

TaResult stoch_result(std::uint64_t k, std::uint64_t d, std::uint64_t smooth_k, Series k_line, Series d_line,
                      Series histogram) {
  const std::string sfx = suffix(k, d, smooth_k);
  std::vector<Column> cols;
  cols.push_back(float_column("STOCHk" + sfx, std::move(k_line)));
  cols.push_back(float_column("STOCHd" + sfx, std::move(d_line)));
  cols.push_back(float_column("STOCHh" + sfx, std::move(histogram)));
  return frame("STOCH" + sfx, category::kMomentum, std::move(cols));
}

TaResult stochrsi_result(std::uint64_t length, std::uint64_t rsi_length, std::uint64_t k, std::uint64_t d,
                         Series k_line, Series d_line) {
  const std::string sfx = suffix(length, rsi_length, k, d);
  std::vector<Column> cols;
  cols.push_back(float_column("STOCHRSIk" + sfx, std::move(k_line)));
  cols.push_back(float_column("STOCHRSId" + sfx, std::move(d_line)));
  return frame("STOCHRSI" + sfx, category::kMomentum, std::move(cols));
}

TaResult tsi_result(std::uint64_t fast, std::uint64_t slow, std::uint64_t signal, Series tsi,
                    Series signal_line) {
  const std::string sfx = suffix(fast, slow, signal);
  std::vector<Column> cols;
  cols.push_back(float_column("TSI" + sfx, std::move(tsi)));
  cols.push_back(float_column("TSIs" + sfx, std::move(signal_line)));
  return frame("TSI" + sfx, category::kMomentum, std::move(cols));
}

TaResult fisher_result(std::uint64_t length, std::uint64_t signal, Series fisher, Series signal_line) {
  const std::string sfx = suffix(length, signal);
  std::vector<Column> cols;
  cols.push_back(float_column("FISHERT" + sfx, std::move(fisher)));
  cols.push_back(float_column("FISHERTs" + sfx, std::move(signal_line)));
  return frame("FISHERT" + sfx, category::kMomentum, std::move(cols));
}

TaResult kst_result(const std::uint64_t (&rocs)[4], const std::uint64_t (&smas)[4], std::uint64_t signal,
                    Series kst, Series signal_line) {
  const std::string line =
      "KST" + suffix(rocs[0], rocs[1], rocs[2], rocs[3], smas[0], smas[1], smas[2], smas[3]);
  std::vector<Column> cols;
  cols.push_back(float_column(line, std::move(kst)));
  cols.push_back(float_column("KSTs" + suffix(signal), std::move(signal_line)));
  return frame(line + suffix(signal), category::kMomentum, std::move(cols));
}

TaResult macd_result(std::uint64_t fast, std::uint64_t slow, std::uint64_t signal, Series macd,
                     Series histogram, Series signal_line) {
  const std::string sfx = suffix(fast, slow, signal);
  std::vector<Column> cols;
  cols.push_back(float_column("MACD" + sfx, std::move(macd)));
  cols.push_back(float_column("MACDh" + sfx, std::move(histogram)));
  cols.push_back(float_column("MACDs" + sfx, std::move(signal_line)));
  return frame("MACD" + sfx, category::kMomentum, std::move(cols));
}

TaResult squeeze_result(std::uint64_t bb_length, const NumberParam& bb_std, std::uint64_t kc_length,
                        const NumberParam& kc_scalar, Series sqz, Flags on, Flags off, Flags no) {
  std::string name = "SQZ" + suffix(bb_length, bb_std, kc_length, kc_scalar);
  std::vector<Column> cols;
  cols.push_back(float_column(name, std::move(sqz)));
  cols.push_back(flag_column("SQZ_ON", std::move(on)));
  cols.push_back(flag_column("SQZ_OFF", std::move(off)));
  cols.push_back(flag_column("SQZ_NO", std::move(no)));
  return frame(std::move(name), category::kMomentum, std::move(cols));
}

TaResult squeeze_pro_result(std::uint64_t bb_length, const NumberParam& bb_std, std::uint64_t kc_length,
                            Series sqz, Flags on_wide, Flags on_normal, Flags on_narrow, Flags off,
                            Flags no) {
  // The three Keltner widths of the pro squeeze are fixed (2.0, 1.5, 1.0) and close the name.
  std::string name = "SQZPRO" + suffix(bb_length, bb_std, kc_length) + "_2.0_1.5_1.0";
  std::vector<Column> cols;
  cols.push_back(float_column(name, std::move(sqz)));
  cols.push_back(flag_column("SQZPRO_ON_WIDE", std::move(on_wide)));
  cols.push_back(flag_column("SQZPRO_ON_NORMAL", std::move(on_normal)));
  cols.push_back(flag_column("SQZPRO_ON_NARROW", std::move(on_narrow)));
  cols.push_back(flag_column("SQZPRO_OFF", std::move(off)));
  cols.push_back(flag_column("SQZPRO_NO", std::move(no)));
  return frame(std::move(name), category::kMomentum, std::move(cols));
}

TaResult pvo_result(std::uint64_t fast, std::uint64_t slow, std::uint64_t signal, Series pvo,
                    Series histogram, Series signal_line) {
  const std::string sfx = suffix(fast, slow, signal);
  std::vector<Column> cols;
  cols.push_back(float_column("PVO" + sfx, std::move(pvo)));
  cols.push_back(float_column("PVOh" + sfx, std::move(histogram)));
  cols.push_back(float_column("PVOs" + sfx, std::move(signal_line)));
  return frame("PVO" + sfx, category::kMomentum, std::move(cols));
}

TaResult dm_result(std::uint64_t length, Series dmp, Series dmn) {
  const std::string sfx = suffix(length);
  std::vector<Column> cols;
  cols.push_back(float_column("DMP" + sfx, std::move(dmp)));
  cols.push_back(float_column("DMN" + sfx, std::move(dmn)));
  return frame("DM" + sfx, category::kMomentum, std::move(cols));
}

// ---- volatility ----

TaResult bbands_result(std::uint64_t length, const NumberParam& std, Series lower, Series mid, Series upper,
                       Series bandwidth, Series percent) {
  const std::string sfx = suffix(length, std);
  std::vector<Column> cols;
  cols.push_back(float_column("BBL" + sfx, std::move(lower)));
  cols.push_back(float_column("BBM" + sfx, std::move(mid)));
  cols.push_back(float_column("BBU" + sfx, std::move(upper)));
  cols.push_back(float_column("BBB" + sfx, std::move(bandwidth)));
  cols.push_back(float_column("BBP" + sfx, std::move(percent)));
  return frame("BBANDS" + sfx, category::kVolatility, std::move(cols));
}

TaResult kc_result(std::uint64_t length, const NumberParam& scalar, Series lower, Series basis,
                   Series upper) {
  const std::string sfx = suffix(length, scalar);
  std::vector<Column> cols;
  cols.push_back(float_column("KCLe" + sfx, std::move(lower)));
  cols.push_back(float_column("KCBe" + sfx, std::move(basis)));
  cols.push_back(float_column("KCUe" + sfx, std::move(upper)));
  return frame("KCe" + sfx, category::kVolatility, std::move(cols));
}

TaResult atr_result(std::uint64_t length, Series v) {
  return named_series("ATRr", category::kVolatility, std::move(v), length);
}

TaResult donchian_result(std::uint64_t lower_length, std::uint64_t upper_length, Series lower, Series mid,
                         Series upper) {
  const std::string sfx = suffix(lower_length, upper_length);
  std::vector<Column> cols;
  cols.push_back(float_column("DCL" + sfx, std::move(lower)));
  cols.push_back(float_column("DCM" + sfx, std::move(mid)));
  cols.push_back(float_column("DCU" + sfx, std::move(upper)));
  return frame("DC" + sfx, category::kVolatility, std::move(cols));
}

TaResult massi_result(std::uint64_t fast, std::uint64_t slow, Series v) {
  return named_series("MASSI", category::kVolatility, std::move(v), fast, slow);
}
TaResult ui_result(std::uint64_t length, Series v) {
  return named_series("UI", category::kVolatility, std::move(v), length);
}
TaResult true_range_result(Series v) {
  return series_result("TRUERANGE_1", category::kVolatility, std::move(v));
}

// ---- volume ----

TaResult obv_result(Series v) { return series_result("OBV", category::kVolume, std::move(v)); }
TaResult cmf_result(std::uint64_t length, Series v) {
  return named_series("CMF", category::kVolume, std::move(v), length);
}
TaResult ad_result(Series v) { return series_result("AD", category::kVolume, std::move(v)); }

TaResult vp_result(std::uint64_t width, Series low_close, Series mean_close, Series high_close,
                   Series pos_volume, Series neg_volume, Series neut_volume, Series total_volume) {
  std::vector<Column> cols;
  cols.push_back(float_column("low_close", std::move(low_close)));
  cols.push_back(float_column("mean_close", std::move(mean_close)));
  cols.push_back(float_column("high_close", std::move(high_close)));
  cols.push_back(float_column("pos_volume", std::move(pos_volume)));
  cols.push_back(float_column("neg_volume", std::move(neg_volume)));
  cols.push_back(float_column("neut_volume", std::move(neut_volume)));
  cols.push_back(float_column("total_volume", std::move(total_volume)));
  return frame("VP" + suffix(width), category::kVolume, std::move(cols), Shape::Table);
}

TaResult vwap_result(std::string_view anchor, Series v) {
  return series_result("VWAP_" + upper_text(anchor), category::kOverlap, std::move(v));
}
TaResult efi_result(std::uint64_t length, Series v) {
  return named_series("EFI", category::kVolume, std::move(v), length);
}
TaResult eom_result(std::uint64_t length, const NumberParam& divisor, Series v) {
  return named_series("EOM", category::kVolume, std::move(v), length, divisor);
}
TaResult nvi_result(std::uint64_t length, Series v) {
  return named_series("NVI", category::kVolume, std::move(v), length);
}
TaResult mfi_result(std::uint64_t length, Series v) {
  return named_series("MFI", category::kVolume, std::move(v), length);
}

// ---- trend ----

TaResult adx_result(std::uint64_t length, Series adx, Series adxr, Series dmp, Series dmn) {
  const std::string sfx = suffix(length);
  std::vector<Column> cols;
  cols.push_back(float_column("ADX" + sfx, std::move(adx)));
  cols.push_back(float_column("ADXR" + sfx, std::move(adxr)));
  cols.push_back(float_column("DMP" + sfx, std::move(dmp)));
  cols.push_back(float_column("DMN" + sfx, std::move(dmn)));
  return frame("ADX" + sfx, category::kTrend, std::move(cols));
}

TaResult psar_result(const NumberParam& af0, const NumberParam& max_af, Series long_stop, Series short_stop,
                     Series af, Flags reversal) {
  const std::string sfx = suffix(af0, max_af);
  std::vector<Column> cols;
  cols.push_back(float_column("PSARl" + sfx, std::move(long_stop)));
  cols.push_back(float_column("PSARs" + sfx, std::move(short_stop)));
  cols.push_back(float_column("PSARaf" + sfx, std::move(af)));
  cols.push_back(flag_column("PSARr" + sfx, std::move(reversal)));
  return frame("PSAR" + sfx, category::kTrend, std::move(cols));
}

TaResult aroon_result(std::uint64_t length, Series down, Series up, Series oscillator) {
  const std::string sfx = suffix(length);
  std::vector<Column> cols;
  cols.push_back(float_column("AROOND" + sfx, std::move(down)));
  cols.push_back(float_column("AROONU" + sfx, std::move(up)));
  cols.push_back(float_column("AROONOSC" + sfx, std::move(oscillator)));
  return frame("AROON" + sfx, category::kTrend, std::move(cols));
}

}  // namespace kd::ta
