/*
 * Reads indicator parameters from a ParamMap by name. When a key is absent, each reader uses a
 * default, and that default goes through the same kind and range checks as a given value. Failures
 * are made by invalid_param into a TaError whose message names the parameter and gives a reason.
 * The param_* helpers take the default from the row's declared ParamSpec through declared(), which
 * throws InternalFault for an undeclared name; the declared_default_* accessors also throw
 * InternalFault when the default is of another kind.
 */
#include "ta/params.hpp"

#include <cmath>

#include "common/numtext.hpp"

namespace kd::ta {

namespace {

constexpr std::string_view kUnknownParameter = "unknown parameter";
constexpr std::string_view kNotAnInteger = "phải là số nguyên";
constexpr std::string_view kNotANumber = "phải là số";
constexpr std::string_view kNotAText = "phải là chuỗi khác rỗng";

// Builds a std::string key for each lookup; a null result tells the caller to keep its default.
const ParamValue* lookup(const ParamMap& params, std::string_view name) {
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &it->second;
}

// The value as the caller passed it: an int in decimal, a float as Python's repr.
std::string number_text(const NumberParam& v) {
  // Prints in the value's own kind, so int 3 gives its decimal text while float 3.0 goes through
  // float_param_text.
  return v.is_int() ? int_text(std::get<std::int64_t>(v.value)) : float_param_text(std::get<double>(v.value));
}

// An int or float value (bool and text are not numbers), or nothing.
bool as_number(const ParamValue& value, NumberParam& out) {
  // Only the int64_t and double alternatives match, so a bool or text value fails; on failure out
  // keeps its earlier value.
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out.value = *i;
    return true;
  }
  if (const auto* f = std::get_if<double>(&value)) {
    out.value = *f;
    return true;
  }
  return false;
}

const ParamSpec& declared(const IndicatorSpec& row, std::string_view name) {
  const ParamSpec* spec = find_param(row, name);
  if (spec == nullptr) throw InternalFault("parameter is declared in the catalog");
  return *spec;
}

}  // namespace

TaError invalid_param(std::string_view name, std::string_view reason) {
  std::string msg = "tham số `";
  msg += name;
  msg += "` không hợp lệ: ";
  msg += reason;
  return TaError::invalid_parameter(std::move(msg));
}

Status reject_unknown_params(const ParamMap& params, std::span<const ParamSpec> declared_params) {
  // Scans the declared list once per key, so the first unknown key reported follows the map's
  // iteration order.
  for (const auto& [key, value] : params) {
    bool known = false;
    for (const ParamSpec& spec : declared_params) {
      if (spec.name == key) {
        known = true;
        break;
      }
    }
    if (!known) return invalid_param(key, kUnknownParameter);
  }
  return ok_status();
}

Result<std::uint64_t> read_int_param(const ParamMap& params, std::string_view name, std::int64_t def,
                                     std::int64_t minimum) {
  std::int64_t v = def;
  if (const ParamValue* given = lookup(params, name)) {
    const auto* i = std::get_if<std::int64_t>(given);
    // Only the int64_t alternative is accepted, so a float such as 3.0 fails as not an integer.
    if (i == nullptr) return invalid_param(name, kNotAnInteger);
    v = *i;
  }
  // The default is checked too. With minimum 2 and a given 1, the reason reads ">= 2" followed by
  // the received 1.
  if (v < minimum) return invalid_param(name, "phải >= " + int_text(minimum) + ", nhận " + int_text(v));
  // Every minimum in use is positive, so a value that passes is a count.
  if (v < 0) throw InternalFault("integer parameter minimum below zero");
  return static_cast<std::uint64_t>(v);
}

Result<NumberParam> read_positive_number_param(const ParamMap& params, std::string_view name,
                                               NumberParam def) {
  NumberParam v = def;
  if (const ParamValue* given = lookup(params, name)) {
    if (!as_number(*given, v)) return invalid_param(name, kNotANumber);
  }
  const double x = v.as_float();
  // NaN fails because its comparison is false, infinity fails isfinite, and zero fails the > 0
  // test; an int value is checked through its double conversion.
  if (!(std::isfinite(x) && x > 0.0)) return invalid_param(name, "phải > 0, nhận " + number_text(v));
  return v;
}

Result<NumberParam> read_number_param_in_range(const ParamMap& params, std::string_view name, NumberParam def,
                                               double lo, double hi) {
  NumberParam v = def;
  if (const ParamValue* given = lookup(params, name)) {
    if (!as_number(*given, v)) return invalid_param(name, kNotANumber);
  }
  const double x = v.as_float();
  // Both bounds are inclusive, so offset 0.0 and 1.0 pass; NaN fails both comparisons and is
  // rejected.
  if (!(lo <= x && x <= hi)) {
    return invalid_param(
        name, "phải trong [" + plain_number(lo) + ", " + plain_number(hi) + "], nhận " + number_text(v));
  }
  return v;
}

Result<std::string> read_text_param(const ParamMap& params, std::string_view name, std::string_view def) {
  std::string v(def);
  if (const ParamValue* given = lookup(params, name)) {
    const auto* s = std::get_if<std::string>(given);
    if (s == nullptr) return invalid_param(name, kNotAText);
    v = *s;
  }
  // An empty text fails with the same reason as a non-text value, whether it was given or is the
  // default.
  if (v.empty()) return invalid_param(name, kNotAText);
  return v;
}

NumberParam declared_default_number(const IndicatorSpec& row, std::string_view name) {
  const ParamSpec& spec = declared(row, name);
  if (const auto* i = std::get_if<std::int64_t>(&spec.default_value)) return NumberParam{*i};
  if (const auto* f = std::get_if<double>(&spec.default_value)) return NumberParam{*f};
  throw InternalFault("string default read as number");
}

std::int64_t declared_default_int(const IndicatorSpec& row, std::string_view name) {
  const ParamSpec& spec = declared(row, name);
  if (const auto* i = std::get_if<std::int64_t>(&spec.default_value)) return *i;
  throw InternalFault("non-integer default read as int");
}

std::string declared_default_text(const IndicatorSpec& row, std::string_view name) {
  const ParamSpec& spec = declared(row, name);
  // A text default is held as std::string_view and is copied into the returned string.
  if (const auto* s = std::get_if<std::string_view>(&spec.default_value)) return std::string(*s);
  throw InternalFault("number default read as string");
}

Result<std::uint64_t> param_int(const ParamMap& params, const IndicatorSpec& row, std::string_view name,
                                std::int64_t minimum) {
  // The declared default is fetched first, so a non-int declared default throws even when the
  // caller supplied the key.
  return read_int_param(params, name, declared_default_int(row, name), minimum);
}

Result<NumberParam> param_number(const ParamMap& params, const IndicatorSpec& row, std::string_view name) {
  // Always applies the finite and > 0 check; compute_alma reads offset through
  // read_number_param_in_range instead.
  return read_positive_number_param(params, name, declared_default_number(row, name));
}

std::string float_param_text(double x) { return float_repr(x); }

}  // namespace kd::ta
