// Small helpers over UTF-8 text shared by the engines and the local state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd {

// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;

// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// Upper-cases character by character by the Unicode full case mapping (a to z become A to Z,
// "tuần" becomes "TUẦN", "ß" becomes "SS"); characters without an upper case are kept, and bytes
// that are not UTF-8 are copied as they are.
std::string upper_text(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace kd
