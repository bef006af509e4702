// One named output column of an engine: float64 values, or int64 values for 0/1 flags.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/lent_buffers.hpp"

namespace kd {

struct Column {
  std::string name;
  std::variant<FloatValues, IntValues> values;

  bool is_int() const noexcept { return values.index() == 1; }
  std::size_t size() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, values);
  }
};

}  // namespace kd
