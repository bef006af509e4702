/*
 * Renders bytes as lowercase hex, two characters per byte: {0x0F, 0xA0} gives "0fa0".
 */
#include "common/bytes.hpp"

namespace kd {

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace kd
