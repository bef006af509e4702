// The indicator engine's entry points and the records the frame exchanges with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/result_column.hpp"

namespace kd::ta {

// Input columns, borrowed for one call. A column the caller gave is present even when empty.
struct TaInputs {
  std::optional<std::span<const double>> open, high, low, close, volume, group;
};

// One parameter value, in the kinds the frame tells apart (bool is never an int).
using ParamValue = std::variant<std::int64_t, double, std::string, bool>;
// Ordered by the bytes of the names.
using ParamMap = std::map<std::string, ParamValue>;

enum class Shape : std::uint8_t { Series = 0, Frame = 1, Tuple = 2, Table = 3 };
const char* shape_name(Shape s) noexcept;

struct TaResult {
  std::string name;
  std::vector<Column> columns;
  std::vector<Column> span;
  const char* category = "";
  Shape shape = Shape::Series;
};

using TaError = DavivError;
struct NoResult {};  // too few rows for the indicator's window
using TaOutcome = std::variant<TaResult, NoResult, TaError>;

// Checks the name, parameters and columns, computes, builds the result. Pure: no state kept.
TaOutcome compute_indicator(std::string_view name, const TaInputs& inputs, const ParamMap& params);

// How many buffers of one cell per input row the frame makes ahead of a large call of the
// indicator `name` (0 when there is no such indicator; see common/lent_buffers.hpp).
std::size_t buffer_count(std::string_view name) noexcept;

// The engine time per input row of the indicator `name` with its defaults, in picoseconds (0
// when there is no such indicator): what the frame weighs a call by before releasing the lock.
std::uint32_t work_per_row(std::string_view name) noexcept;

// The catalog JSON of every indicator, compact, in table order.
std::string ta_catalog_json();

}  // namespace kd::ta
