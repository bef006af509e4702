/*
 * Defines the result builders declared in the header: the text of a shape, the text of one name
 * part, and the series, frame and prefixed-column records. The record builders move their names,
 * values and columns into what they return, so the arguments passed to them are consumed.
 */
#include "ta/results.hpp"

#include <algorithm>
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
  // Reached only for a value outside the four enumerators, which falls back to the series text.
  return "series";
}

std::string param_text(std::uint64_t value) { return uint_text(value); }

std::string param_text(const NumberParam& value) {
  return value.is_int() ? int_text(std::get<std::int64_t>(value.value))
                        : float_repr(std::get<double>(value.value));
}

TaResult series_result(std::string name, const char* category, Series values) {
  TaResult r;
  // The column receives a copy of the name before the name is moved into r.name. Swapping these
  // two lines would leave the column with a moved-from name.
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

TaResult frame_result(std::string name, const char* category, std::vector<Column> columns, Shape shape) {
  TaResult r;
  r.name = std::move(name);
  r.columns = std::move(columns);
  r.category = category;
  r.shape = shape;
  return r;
}

std::vector<Column> prefixed_columns(std::string_view result_name,
                                     std::span<const std::string_view> short_names,
                                     std::vector<Series> arrays) {
  std::vector<Column> out;
  // Names or arrays past the end of the shorter list are dropped: three names and two arrays give
  // two columns.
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

}  // namespace kd::ta
