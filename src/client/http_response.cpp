/*
 * Compares header names without regard to ASCII case, finds a response's first header of a given
 * name, and tells whether a header value holds only printable ASCII or tabs.
 */
#include "client/http_response.hpp"

namespace kd::client {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; bytes from 0x80 up must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    // With repeated names, the earliest in arrival order wins.
    if (ascii_equal_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool header_value_usable(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return false;
  }
  return true;
}

}  // namespace kd::client
