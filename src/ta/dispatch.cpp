// compute_indicator: the single entry of the indicator engine. It checks the name, the parameter
// names, the column lengths and the required columns, then calls the row's compute function.
#include "ta/dispatch.hpp"

#include <array>
#include <optional>
#include <string>

#include "ta/engine.hpp"
#include "ta/params.hpp"
#include "ta/table.hpp"

namespace kd::ta {

namespace {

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

}  // namespace

Result<std::span<const double>> require_input(const TaInputs& in, std::string_view column) {
  const auto* slot = column_slot(in, column);
  if (slot == nullptr || !slot->has_value()) return missing_input(column);
  return **slot;
}

std::span<const double> input_column(const TaInputs& in, std::string_view column) {
  const auto* slot = column_slot(in, column);
  if (slot == nullptr || !slot->has_value()) throw InternalFault("checked above");
  return **slot;
}

std::size_t row_count(const TaInputs& in) {
  for (const auto* slot : {&in.open, &in.high, &in.low, &in.close, &in.volume, &in.group}) {
    if (slot->has_value()) return (*slot)->size();
  }
  return 0;
}

std::uint8_t pivot_method_code(std::string_view method) noexcept {
  constexpr std::array<std::string_view, 6> kMethods{"traditional", "fibonacci", "woodie",
                                                     "classic",     "demark",    "camarilla"};
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<std::uint8_t>(i);
  }
  return kUnknownPivotMethod;
}

void not_built_yet(const IndicatorSpec& row) {
  throw InternalFault("indicator `" + std::string(row.name) + "` is not built yet");
}

std::size_t buffer_count(std::string_view name) noexcept {
  const IndicatorSpec* row = find_indicator(name);
  return row == nullptr ? 0 : row->buffers;
}

TaOutcome compute_indicator(std::string_view name, const TaInputs& inputs, const ParamMap& params) {
  const IndicatorSpec* row = find_indicator(name);
  if (row == nullptr) return unknown_indicator(name);

  if (Status st = reject_unknown_params(params, row->params); !st) return st.error();

  // Every present column takes part, also those the indicator does not read.
  std::optional<std::size_t> length;
  for (const auto* slot :
       {&inputs.open, &inputs.high, &inputs.low, &inputs.close, &inputs.volume, &inputs.group}) {
    if (!slot->has_value()) continue;
    if (length && *length != (*slot)->size()) return TaError::input_data("các cột đầu vào phải cùng độ dài");
    length = (*slot)->size();
  }

  for (std::string_view column : row->inputs) {
    if (auto col = require_input(inputs, column); !col) return col.error();
  }

  return row->compute(*row, inputs, params);
}

}  // namespace kd::ta
