// Byte strings of the local state, the service client and the telemetry: owned as a vector, lent
// as a span; texts are lent as their bytes without a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kd {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lowercase hexadecimal, high nibble first.
std::string hex_lower(ByteView bytes);

}  // namespace kd
