// compute_indicator: the single entry of the indicator engine. It checks the name, the parameter
// names, the column lengths, the required columns and then the parameter values in table order,
// and hands the row's compute function the checked call.
#include "ta/dispatch.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "common/numtext.hpp"
#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

namespace {

// These are reasons handed to invalid_param, which wraps each one as "tham số `name` không hợp lệ:
// reason".
constexpr std::string_view kUnknownParameter = "unknown parameter";
constexpr std::string_view kNotAnInteger = "phải là số nguyên";
constexpr std::string_view kNotANumber = "phải là số";
constexpr std::string_view kNotAText = "phải là chuỗi khác rỗng";

// Returns nullptr for any name other than these six. compute_indicator then reports a table column
// outside this set as missing, and Call::column refuses it.
const std::optional<std::span<const double>>* column_slot(const TaInputs& in, std::string_view column) {
  if (column == "open") return &in.open;
  if (column == "high") return &in.high;
  if (column == "low") return &in.low;
  if (column == "close") return &in.close;
  if (column == "volume") return &in.volume;
  if (column == "group") return &in.group;
  return nullptr;
}

TaError missing_input(std::string_view column) {
  std::string msg = "thiếu cột đầu vào `";
  msg += column;
  msg += '`';
  return TaError::input_data(std::move(msg));
}

TaError unknown_indicator(std::string_view name) {
  std::string msg = "không có chỉ báo `";
  msg += name;
  msg += '`';
  return TaError{std::string(codes::kUnknownIndicator), std::move(msg)};
}

// Fails on the first key (in the map's byte order) that is not a declared parameter name.
Status reject_unknown_params(const ParamMap& params, const IndicatorSpec& row) {
  // param_index returning row.params.size() means the key matches no declared parameter.
  for (const auto& [key, value] : params) {
    if (param_index(row, key) == row.params.size()) return invalid_param(key, kUnknownParameter);
  }
  return ok_status();
}

// The value as the caller passed it: an int in decimal, a float as Python's repr.
std::string number_text(const NumberParam& v) {
  return v.is_int() ? int_text(std::get<std::int64_t>(v.value)) : float_repr(std::get<double>(v.value));
}

// The given value of a parameter (nullptr when absent), and the declared default.
const ParamValue* given(const ParamMap& params, std::string_view name) {
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &it->second;
}

// Uses the declared default when the parameter is absent. Only an int64 is accepted, so a double
// such as 3.0 is refused as not an integer. For example, 1 against a minimum of 2 gives "phải >=
// 2, nhận 1". The cast to unsigned keeps the value because v is at least minimum.
Result<CheckedParam> check_count(const ParamValue* value, const ParamSpec& spec, std::int64_t minimum) {
  std::int64_t v = std::get<std::int64_t>(spec.default_value);
  if (value != nullptr) {
    const auto* i = std::get_if<std::int64_t>(value);
    if (i == nullptr) return invalid_param(spec.name, kNotAnInteger);
    v = *i;
  }
  if (v < minimum) return invalid_param(spec.name, "phải >= " + int_text(minimum) + ", nhận " + int_text(v));
  return CheckedParam{static_cast<std::uint64_t>(v)};
}

// Keeps the int or float form of the value, so an error repeats it as it was passed. kPositive
// needs a finite x > 0. Every other bound reaching here needs 0 ≤ x ≤ 1. The negated comparisons
// make NaN fail both checks, and infinity fails both.
Result<CheckedParam> check_number(const ParamValue* value, const ParamSpec& spec) {
  NumberParam v;
  if (const auto* i = std::get_if<std::int64_t>(&spec.default_value)) {
    v.value = *i;
  } else {
    v.value = std::get<double>(spec.default_value);
  }
  if (value != nullptr) {
    if (const auto* i = std::get_if<std::int64_t>(value)) {
      v.value = *i;
    } else if (const auto* f = std::get_if<double>(value)) {
      v.value = *f;
    } else {
      return invalid_param(spec.name, kNotANumber);  // bool and text are not numbers
    }
  }
  const double x = v.as_float();
  if (spec.bound == Bound::kPositive) {
    if (!(std::isfinite(x) && x > 0.0)) return invalid_param(spec.name, "phải > 0, nhận " + number_text(v));
  } else if (!(0.0 <= x && x <= 1.0)) {
    return invalid_param(spec.name, "phải trong [0, 1], nhận " + number_text(v));
  }
  return CheckedParam{v};
}

// An empty default or an empty given text is refused. kText accepts any other text. kChoice needs
// an exact match and records the index of the matching choice. For choices {"a","b"}, the value
// "c" gives "chỉ nhận a, b".
Result<CheckedParam> check_text(const ParamValue* value, const ParamSpec& spec) {
  std::string v(std::get<std::string_view>(spec.default_value));
  if (value != nullptr) {
    const auto* s = std::get_if<std::string>(value);
    if (s == nullptr) return invalid_param(spec.name, kNotAText);
    v = *s;
  }
  if (v.empty()) return invalid_param(spec.name, kNotAText);
  if (spec.bound == Bound::kText) return CheckedParam{std::move(v)};
  for (std::size_t k = 0; k < spec.choices.size(); ++k) {
    if (spec.choices[k] == v) return CheckedParam{std::move(v), k};
  }
  std::string reason = "chỉ nhận ";
  for (std::size_t k = 0; k < spec.choices.size(); ++k) {
    if (k > 0) reason += ", ";
    reason += spec.choices[k];
  }
  return invalid_param(spec.name, reason);
}

}  // namespace

TaError invalid_param(std::string_view name, std::string_view reason) {
  std::string msg = "tham số `";
  msg += name;
  msg += "` không hợp lệ: ";
  msg += reason;
  return TaError::invalid_parameter(std::move(msg));
}

// The switch returns for every enumerator, so only a bound value outside the enum reaches the
// throw.
Result<CheckedParam> check_param(const ParamMap& params, const ParamSpec& spec) {
  const ParamValue* value = given(params, spec.name);
  switch (spec.bound) {
    case Bound::kCount:
      return check_count(value, spec, 1);
    case Bound::kCountFrom2:
      return check_count(value, spec, 2);
    case Bound::kPositive:
    case Bound::kUnitInterval:
      return check_number(value, spec);
    case Bound::kText:
    case Bound::kChoice:
      return check_text(value, spec);
  }
  throw InternalFault("parameter bound out of range");
}

// Throws unless the name is one of the row's declared inputs and that column is present.
// compute_indicator checks the declared inputs before building a Call, so this only fires when
// compute code asks for an undeclared column.
std::span<const double> Call::column(std::string_view name) const {
  bool required = false;
  for (std::string_view c : row_.inputs) required = required || c == name;
  const auto* slot = column_slot(inputs_, name);
  if (!required || slot == nullptr || !slot->has_value())
    throw InternalFault("column is not a required input");
  return **slot;
}

// kind is the index of the variant alternative: 0 is the count, 1 the NumberParam and 2 the text.
// These match the getters below.
const CheckedParam& Call::param(std::string_view name, std::size_t kind) const {
  const std::size_t i = param_index(row_, name);
  if (i == row_.params.size() || params_[i].value.index() != kind) {
    throw InternalFault("parameter is not declared in this kind");
  }
  return params_[i];
}

std::uint64_t Call::count(std::string_view name) const { return std::get<0>(param(name, 0).value); }

const NumberParam& Call::number(std::string_view name) const { return std::get<1>(param(name, 1).value); }

const std::string& Call::text(std::string_view name) const { return std::get<2>(param(name, 2).value); }

std::size_t Call::choice(std::string_view name) const { return param(name, 2).choice; }

// An unknown indicator name gives 0.
std::size_t buffer_count(std::string_view name) noexcept {
  const IndicatorSpec* row = find_indicator(name);
  return row == nullptr ? 0 : row->buffers;
}

std::uint32_t work_per_row(std::string_view name) noexcept {
  const IndicatorSpec* row = find_indicator(name);
  return row == nullptr ? 0 : row->cost;
}

// Checks run in a fixed order: name, unknown keys, equal column lengths, required columns, then
// values. A call that has both an unknown key and a bad value therefore reports the unknown key.
TaOutcome compute_indicator(std::string_view name, const TaInputs& inputs, const ParamMap& params) {
  const IndicatorSpec* row = find_indicator(name);
  if (row == nullptr) return unknown_indicator(name);

  if (Status st = reject_unknown_params(params, *row); !st) return st.error();

  // Every present column takes part, also those the indicator does not read.
  std::optional<std::size_t> length;
  // When no column is present, length stays unset and nothing fails here.
  for (const auto* slot :
       {&inputs.open, &inputs.high, &inputs.low, &inputs.close, &inputs.volume, &inputs.group}) {
    if (!slot->has_value()) continue;
    if (length && *length != (*slot)->size()) return TaError::input_data("các cột đầu vào phải cùng độ dài");
    length = (*slot)->size();
  }

  for (std::string_view column : row->inputs) {
    const auto* slot = column_slot(inputs, column);
    if (slot == nullptr || !slot->has_value()) return missing_input(column);
  }

  // Each parameter in table order: the first that fails is the one reported.
  std::array<CheckedParam, kMaxParams> checked;
  // Slots past row->params.size() stay default-constructed. Call finds a parameter through
  // param_index, so it only reads the declared slots.
  for (std::size_t i = 0; i < row->params.size(); ++i) {
    Result<CheckedParam> p = check_param(params, row->params[i]);
    if (!p) return std::move(p).error();
    checked[i] = std::move(*p);
  }
  // The Call is built only after every check has passed.
  return row->compute(Call(*row, inputs, std::move(checked)));
}

}  // namespace kd::ta
