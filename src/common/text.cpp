/*
 * Helpers over UTF-8 bytes: trimming Unicode white space from both ends, a strict well-formedness
 * check, upper-casing through a table of case mappings, and cutting text after a number of code
 * points. Trimming tests the one-, two- and three-byte prefixes or suffixes against the set of
 * white-space encodings. upper_text and first_chars share decode, which judges a sequence only by
 * its lead byte and continuation bits and steps over a bad byte alone, so malformed input is
 * carried through rather than refused.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace kd {
namespace {

// Whether `s` is exactly the UTF-8 encoding of one Unicode White_Space character.
bool is_space_sequence(std::string_view s) noexcept {
  if (s.size() == 1) {
    const auto c = static_cast<unsigned char>(s[0]);
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  }
  if (s.size() == 2) {
    // U+0085, U+00A0
    return s == "\xC2\x85" || s == "\xC2\xA0";
  }
  if (s.size() == 3) {
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (s == "\xE1\x9A\x80" || s == "\xE2\x81\x9F" || s == "\xE3\x80\x80") return true;
    if (s[0] == '\xE2' && s[1] == '\x80') {
      const auto c = static_cast<unsigned char>(s[2]);
      return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
    }
  }
  return false;
}

// White-space encodings are one to three bytes long, so at most three prefix lengths are tried.
// Returns 0 when the text does not start with white space.
std::size_t space_prefix(std::string_view s) noexcept {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    if (is_space_sequence(s.substr(0, k))) return k;
  }
  return 0;
}

std::size_t space_suffix(std::string_view s) noexcept {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    if (is_space_sequence(s.substr(s.size() - k))) return k;
  }
  return 0;
}

// Decodes one code point at s[i]; invalid bytes come back one at a time as themselves (they are
// copied unchanged, never reach the mapping).
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
  // gives 3 and 11110xxx gives 4. A continuation byte, or a byte of 0xF8 or above, gives 0 and is
  // invalid.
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

// A code point and up to three code points it upper-cases to. Unused slots are 0, and upper_text
// skips them.
struct UpperMapping {
  char32_t from;
  char32_t to[3];  // 0-padded
};

constexpr UpperMapping kUpperMappings[] = {
#include "common/unicode_upper.inc"
};

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  while (std::size_t k = space_prefix(s)) s.remove_prefix(k);
  while (std::size_t k = space_suffix(s)) s.remove_suffix(k);
  return s;
}

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Example: E0 80 80 fails, because after E0 the second byte must be at least A0.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte (RFC 3629, section 4)
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // no overlong forms
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is rejected.
    if (s.size() - i < len) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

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
    // This is a binary search, so the table must be sorted by from in ascending order. A code
    // point without an entry is written back unchanged.
    const auto* it = std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), cp,
                                      [](const UpperMapping& m, char32_t c) { return m.from < c; });
    if (it == std::end(kUpperMappings) || it->from != cp) {
      encode(out, cp);
      continue;
    }
    for (const char32_t up : it->to) {
      if (up != 0) encode(out, up);
    }
  }
  return out;
}

// A malformed byte counts as one character, and the cut falls only on boundaries that decode
// finds. A count of 0 or an empty text gives an empty string.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) {
    bool valid = true;
    decode(text, i, valid);
  }
  return std::string(text.substr(0, i));
}

}  // namespace kd
