// One HTTP response of the maker's services as the local state and the telemetry read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd::client {

struct HttpResponse {
  std::uint16_t status = 0;
  // In arrival order, names as received (header names compare without regard to ASCII case).
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body; absent when it could not be read.
  std::optional<std::string> body;
  // Why the body could not be read (empty when it was), and the bytes that had arrived by then.
  std::string read_error;
  std::string partial_body;
};

// Header names, host names and the like: equal when they differ at most in ASCII letter case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// The value of the first header of that name.
std::optional<std::string_view> first_header(const HttpResponse& response, std::string_view name);

// Header values count only when every byte is printable ASCII (0x20 to 0x7E) or a tab.
bool header_value_usable(std::string_view value);

}  // namespace kd::client
