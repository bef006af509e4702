// The indicator table: one constant row per indicator, in catalog order, with every fact of the
// indicator (its columns, each parameter's kind, default and bound, its texts, its shape, its
// compute function). The catalog JSON, the parameter checks, every default and the dispatch all
// read this one table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "ta/engine.hpp"

namespace kd::ta {

class Call;

// Computes one indicator from its checked call (dispatch.hpp) and builds its result. Defined in
// the file of the indicator's catalog group.
using ComputeFn = TaOutcome (*)(const Call& call);

// What a parameter accepts. Each bound implies the parameter's annotation in the catalog.
enum class Bound : std::uint8_t {
  kCount,         // int >= 1                      ("int")
  kCountFrom2,    // int >= 2                      ("int")
  kPositive,      // int or float, finite and > 0  ("float")
  kUnitInterval,  // int or float within [0, 1]    ("float")
  kText,          // non-empty str                 ("str")
  kChoice,        // one of the row's choices      ("str")
};

// The annotation the catalog gives a parameter of this bound: "int", "float" or "str".
std::string_view annotation(Bound bound) noexcept;

// A declared default: int, float or text. Its kind agrees with the annotation except for the
// `divisor` of `eom`, a "float" whose default is the integer 100000000.
using ParamDefault = std::variant<std::int64_t, double, std::string_view>;

struct ParamSpec {
  ParamDefault default_value;
  std::string_view name;
  Bound bound;
  bool advanced = false;
  std::span<const std::string_view> choices = {};  // the texts a kChoice parameter accepts
};

// The most parameters of one row (kst's nine).
inline constexpr std::size_t kMaxParams = 9;

struct IndicatorSpec {
  std::string_view name;
  std::string_view group;                    // catalog group, not the result's category
  std::span<const std::string_view> inputs;  // required columns, in order
  std::span<const ParamSpec> params;         // in the order they are checked
  std::string_view title;
  std::string_view standard;
  std::string_view confidence;
  Shape shape;
  ComputeFn compute;
  // The most arrays of one cell per input row that the computation holds at once with its
  // defaults, results included. The frame makes that many buffers ahead of a large call, so the
  // results are written in place in what it returns; a wrong count costs only a copy.
  std::uint8_t buffers;
  // Engine time per input row with the defaults, in picoseconds, measured by
  // bench/lock_crossover.py. The frame releases the interpreter lock for a call when rows × cost
  // reaches the crossover of py/gil.hpp; it changes who may run meanwhile, never a result.
  std::uint32_t cost;
};

// The 58 rows, in catalog order.
extern const std::span<const IndicatorSpec> INDICATOR_TABLE;

// The row named exactly `name` (case-sensitive, not trimmed), or nullptr.
const IndicatorSpec* find_indicator(std::string_view name) noexcept;

// The position of the declared parameter `name` in row.params, or row.params.size().
std::size_t param_index(const IndicatorSpec& row, std::string_view name) noexcept;

}  // namespace kd::ta
