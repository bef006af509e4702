// Standard Base64 (RFC 4648, section 4: alphabet A-Z a-z 0-9 + /, padded with "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace kd {

std::string base64_encode(ByteView bytes);

// Decodes canonical text only, so that every byte string has exactly one accepted text: the
// length is a multiple of 4, every character is of the alphabet except one or two "=" that end the
// text, and the bits that padding leaves over are zero. White space is not skipped (callers trim
// where their format allows it). The empty text decodes to no bytes.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace kd
