// Pieces every indicator's result is built from: the categories, named float and flag columns,
// the parameter suffix of names, and series and frame records. Each indicator names its own
// result next to its computation, in the file of its group.
//
// Integer parameters are written in decimal; float-annotated parameters keep the kind the caller
// gave them (NumberParam): BBANDS_14_2 for std = 2, BBANDS_14_2.0 for std = 2.0 or by default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/kernels.hpp"
#include "ta/dispatch.hpp"
#include "ta/engine.hpp"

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

inline Column float_column(std::string name, Series values) {
  return Column{std::move(name), std::move(values)};
}
inline Column flag_column(std::string name, Flags values) {
  return Column{std::move(name), std::move(values)};
}

// The columns, moved into one list in the order given.
template <class... Columns>
std::vector<Column> columns(Columns&&... c) {
  std::vector<Column> out;
  out.reserve(sizeof...(c));
  (out.push_back(std::forward<Columns>(c)), ...);
  return out;
}

// The text of one name part: a count in decimal, a float-annotated value in its kind.
std::string param_text(std::uint64_t value);
std::string param_text(const NumberParam& value);

// "_a_b_c": the parameter suffix that a result and its columns share.
template <class... Parts>
std::string suffix(const Parts&... parts) {
  std::string out;
  ((out += '_', out += param_text(parts)), ...);
  return out;
}

// One column named like the result; shape series, no span.
TaResult series_result(std::string name, const char* category, Series values);
TaResult series_result(std::string name, const char* category, Flags values);

// A series result named prefix + suffix(parts...).
template <class... Parts>
TaResult named_series(std::string_view prefix, const char* category, Series values, const Parts&... parts) {
  return series_result(std::string(prefix) + suffix(parts...), category, std::move(values));
}

// No result when the routine gave no series (too few rows), else named_series.
template <class... Parts>
TaOutcome named_series_or_none(std::optional<Series> values, std::string_view prefix, const char* category,
                               const Parts&... parts) {
  if (!values) return NoResult{};
  return named_series(prefix, category, std::move(*values), parts...);
}

// A result of several columns (shape frame unless given).
TaResult frame_result(std::string name, const char* category, std::vector<Column> columns,
                      Shape shape = Shape::Frame);

// Float64 columns "{result_name}_{short}", pairing names and arrays as far as the shorter goes.
std::vector<Column> prefixed_columns(std::string_view result_name,
                                     std::span<const std::string_view> short_names,
                                     std::vector<Series> arrays);

}  // namespace kd::ta
