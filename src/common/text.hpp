// Small helpers over UTF-8 text shared by the engines and the local state.
#pragma once

#include <string_view>

namespace kd {

// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;

// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

}  // namespace kd
