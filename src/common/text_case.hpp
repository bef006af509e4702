// Upper-casing UTF-8 text by the Unicode mapping, and cutting it by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd {

// Upper-cases character by character by the Unicode full case mapping (a to z become A to Z,
// "tuần" becomes "TUẦN", "ß" becomes "SS"); characters without an upper case are kept, and bytes
// that are not UTF-8 are copied as they are.
std::string upper_text(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace kd
