// The indicator table: one constant row per indicator, in catalog order. The catalog JSON, the
// parameter names a call may pass, every default and the dispatch all read this one table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "ta/engine.hpp"

namespace kd::ta {

struct IndicatorSpec;

// Reads the row's parameters, computes and builds the result (see indicators.hpp).
using ComputeFn = TaOutcome (*)(const IndicatorSpec& row, const TaInputs& in, const ParamMap& p);

// A declared default: int, float or text. Its kind agrees with the annotation except for the
// `divisor` of `eom`, announced as "float" and stored as the integer 100000000.
using ParamDefault = std::variant<std::int64_t, double, std::string_view>;

struct ParamSpec {
  ParamDefault default_value;
  std::string_view name;
  std::string_view annotation;  // "int", "float" or "str"
  bool advanced = false;
};

struct IndicatorSpec {
  std::string_view name;
  std::string_view group;                    // catalog group, not the result's category
  std::span<const std::string_view> inputs;  // required columns, in order
  std::span<const ParamSpec> params;
  std::string_view title;
  std::string_view standard;
  std::string_view confidence;
  Shape shape;
  ComputeFn compute;
  // The most arrays of one cell per input row that the computation holds at once with its
  // defaults, results included. The frame makes that many buffers ahead of a large call, so the
  // results are written in place in what it returns; a wrong count costs only a copy.
  std::uint8_t buffers;
};

// The 58 rows, in catalog order.
extern const std::span<const IndicatorSpec> INDICATOR_TABLE;

// The row named exactly `name` (case-sensitive, not trimmed), or nullptr.
const IndicatorSpec* find_indicator(std::string_view name) noexcept;

// The declared parameter `name` of `row`, or nullptr.
const ParamSpec* find_param(const IndicatorSpec& row, std::string_view name) noexcept;

}  // namespace kd::ta
