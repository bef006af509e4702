/*
 * Upper-cases UTF-8 text code point by code point through a table of mappings, and cuts text after
 * a number of code points. Both walk the text with decode, which checks only the lead byte pattern
 * and the continuation bits and steps over a malformed byte alone. Invalid bytes are therefore
 * copied or counted as single characters instead of failing.
 */
#include "common/text_case.hpp"

#include <algorithm>
#include <iterator>

namespace kd {

namespace {

// Decodes one code point at s[i]; invalid bytes come back one at a time as themselves (they are
// copied unchanged, never reach the mapping).
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  valid = len > 0 && i + len <= s.size();
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; valid && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) valid = false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (!valid) {
    i += 1;
    return b0;
  }
  i += len;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// to holds up to three code points, and unused slots are 0.
struct UpperMapping {
  char32_t from;
  char32_t to[3];  // 0-padded
};

constexpr UpperMapping kUpperMappings[] = {
#include "common/unicode_upper.inc"
};

}  // namespace

std::string upper_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t cp = decode(text, i, valid);
    if (!valid) {
      out += text[start];
      continue;
    }
    // This is a binary search, so the table must be sorted by from in ascending order.
    const auto* it = std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), cp,
                                      [](const UpperMapping& m, char32_t c) { return m.from < c; });
    if (it == std::end(kUpperMappings) || it->from != cp) {
      encode(out, cp);
      continue;
    }
    // A mapping may expand one character into several, so out can grow past the size reserved for
    // it.
    for (const char32_t up : it->to) {
      if (up != 0) encode(out, up);
    }
  }
  return out;
}

// A count of 0 or an empty text gives an empty string. The result never ends inside a well-formed
// sequence.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) {
    bool valid = true;
    decode(text, i, valid);
  }
  return std::string(text.substr(0, i));
}

}  // namespace kd
