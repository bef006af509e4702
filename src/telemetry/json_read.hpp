// Typed reads of JSON values for the telemetry's documents: no conversion between kinds, and a
// null is never a value of any of them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kd::telemetry::json_read {

using Json = nlohmann::ordered_json;

// Stores the value when there is one; false when there is none.
template <class T, class U>
bool put(T& field, std::optional<U> value) {
  if (!value) return false;
  field = std::move(*value);
  return true;
}

inline std::optional<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

inline std::optional<std::string> text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}

// A non-negative integer written without fraction or exponent, up to 2^64 - 1.
inline std::optional<std::uint64_t> unsigned64(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

// An array of unsigned 64-bit integers.
inline std::optional<std::vector<std::uint64_t>> unsigned64_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    const auto n = unsigned64(item);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

}  // namespace kd::telemetry::json_read
