// Helpers of the tests of the local state's primitives: hexadecimal test vectors and the committed
// fixtures under tests/fixtures.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace kd::test {

// Each pair of hex digits, in either case, makes one byte: "0aFF" gives {0x0a, 0xff}. An empty
// string gives no bytes. An odd length or any other character throws `std::invalid_argument`.
inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hexadecimal");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hexadecimal length");
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

inline std::string fixture_text(std::string_view relative) {
  // The root comes from the build's source-directory definition, so fixtures are found from any
  // working directory.
  const std::string path = std::string(KESTOVA_SOURCE_DIR) + "/tests/fixtures/" + std::string(relative);
  // Binary mode keeps the fixture's bytes, line endings included, unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text that is not valid JSON makes `nlohmann::json::parse` throw, failing the test.
inline nlohmann::json fixture_json(std::string_view relative) {
  return nlohmann::json::parse(fixture_text(relative));
}

}  // namespace kd::test
