// Parameter readers of the indicator engine. Each looks its key up in the call's ParamMap; an
// absent key takes the row's declared default, which goes through the same checks. A failure is a
// TaError (DAVIV_INVALID_PARAMETER, "tham số `{name}` không hợp lệ: {reason}").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

// A number parameter in the kind the caller gave it (int or float; the declared default's kind
// when absent). Computations use as_float(); result names print it in its kind.
struct NumberParam {
  std::variant<std::int64_t, double> value;

  bool is_int() const noexcept { return value.index() == 0; }
  double as_float() const noexcept {
    return is_int() ? static_cast<double>(std::get<0>(value)) : std::get<1>(value);
  }
};

// "tham số `{name}` không hợp lệ: {reason}"
TaError invalid_param(std::string_view name, std::string_view reason);

// Fails on the first key (in the map's byte order) that is not a declared parameter name.
Status reject_unknown_params(const ParamMap& params, std::span<const ParamSpec> declared);

// An int of at least `minimum` (every minimum in use is 1 or 2, so the count is positive).
Result<std::uint64_t> read_int_param(const ParamMap& params, std::string_view name, std::int64_t def,
                                     std::int64_t minimum);
// An int or float, finite and > 0.
Result<NumberParam> read_positive_number_param(const ParamMap& params, std::string_view name,
                                               NumberParam def);
// An int or float with lo <= value <= hi.
Result<NumberParam> read_number_param_in_range(const ParamMap& params, std::string_view name, NumberParam def,
                                               double lo, double hi);
// A non-empty text.
Result<std::string> read_text_param(const ParamMap& params, std::string_view name, std::string_view def);

// The declared default of a declared parameter; an undeclared name or a default of the wrong
// kind is an internal fault.
NumberParam declared_default_number(const IndicatorSpec& row, std::string_view name);
std::int64_t declared_default_int(const IndicatorSpec& row, std::string_view name);
std::string declared_default_text(const IndicatorSpec& row, std::string_view name);

// read_int_param / read_positive_number_param with the row's declared default.
Result<std::uint64_t> param_int(const ParamMap& params, const IndicatorSpec& row, std::string_view name,
                                std::int64_t minimum);
Result<NumberParam> param_number(const ParamMap& params, const IndicatorSpec& row, std::string_view name);

// A float as Python's repr writes it: 2.0, 0.85, 0.0001, 1e-05, 1e+16, -0.0, nan, inf.
std::string float_param_text(double x);

}  // namespace kd::ta
