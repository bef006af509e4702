// The JSON texts that portfolio_call exchanges: reading the argument text into the document the
// handlers read, writing a result as compact text, and letting both documents go.
//
// Two readers give the same documents. The complete one (nlohmann's reader, with the prescan and
// the second reading that the rules about overflowing literals, NUL bytes and nesting need) gives
// every message. The fast one (simdjson, which reads number-heavy text many times faster and
// converts numbers with correct rounding, as strtod does) takes only texts where nothing special
// can matter and declines every other; parse_args_text reads those with the complete reader.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_guard.hpp"
#include "common/numtext.hpp"
#include "portfolio/args.hpp"

namespace kd::portfolio {

// --- the complete reader -------------------------------------------------------------------------

namespace {

constexpr std::string_view kNotJson = "tham số không phải JSON hợp lệ: ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What the reader's callback throws when a container opens one level too deep.
struct TooDeep {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where a JSON number literal that starts at `i` ends, by the grammar
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; `i` itself when no literal starts there.
std::size_t number_end(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !is_digit(s[j])) return i;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
    j += 2;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && is_digit(s[k])) {
      while (k < s.size() && is_digit(s[k])) ++k;
      j = k;
    }
  }
  return j;
}

// Whether a number literal's value lies beyond the largest double (it would read as an
// infinity). A literal out of range at the small end reads as zero and is left alone.
bool overflows(std::string_view literal) {
  // Without an exponent only a literal of more than 308 digits can overflow.
  constexpr std::size_t kMaxDigits = 309;
  if (literal.find_first_of("eE") == std::string_view::npos && literal.size() < kMaxDigits) return false;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range at one end or the other: the decimal exponent of the first significant digit
  // tells which. (There is one: a literal of zeros is never out of range.)
  const std::size_t mantissa_start = literal.front() == '-' ? 1 : 0;
  const std::size_t e = std::min(literal.find_first_of("eE"), literal.size());
  const std::size_t point = std::min(literal.find('.'), e);
  long long lead = static_cast<long long>(point - mantissa_start) - 1;  // exponent of the first digit
  for (std::size_t k = mantissa_start; k < e; ++k) {
    if (literal[k] == '.') continue;
    if (literal[k] != '0') break;
    --lead;
  }
  // The literal's own exponent, saturated far beyond any double's range.
  constexpr long long kExponentCap = 1'000'000'000;
  long long exponent = 0;
  if (e < literal.size()) {
    std::size_t k = e + 1;
    const bool negative = literal[k] == '-';
    if (literal[k] == '+' || literal[k] == '-') ++k;
    for (; k < literal.size(); ++k) exponent = std::min(exponent * 10 + (literal[k] - '0'), kExponentCap);
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// Where something stands in the text, as the reader counts it: lines and bytes from 1.
struct TextPosition {
  std::size_t offset = 0;
  std::size_t line = 0;  // 0: nowhere
  std::size_t column = 0;
};

// A number literal that overflows a double: where it stands and which one it is among all the
// number literals of the text, counted in document order.
struct Overflowing {
  std::size_t ordinal;
  std::size_t offset;
  std::size_t length;
  bool negative;
};

// What the reader needs to know of the text before it reads it, from one pass over the bytes
// outside strings: the literals that overflow, where the first level deeper than the limit opens,
// and where the first NUL byte stands (the reader would take it for the end of the input).
struct Prescan {
  std::vector<Overflowing> overflowing;
  TextPosition too_deep;
  TextPosition nul;
};

Prescan prescan(std::string_view text) {
  Prescan out;
  std::size_t ordinal = 0;
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  auto here = [&](std::size_t i) { return TextPosition{i, line, i - line_start + 1}; };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '\0') {
      if (out.nul.line == 0) out.nul = here(i);
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth && out.too_deep.line == 0) out.too_deep = here(i);
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '-' || is_digit(c)) {
      const std::size_t end = number_end(text, i);
      if (end > i) {
        if (overflows(text.substr(i, end - i))) out.overflowing.push_back({ordinal, i, end - i, c == '-'});
        ++ordinal;
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// The text with every overflowing literal replaced by "0e000…", a valid literal of the same length
// (an overflowing one has at least five bytes), so that the reader takes it and every position
// after it stays where it was.
std::string with_overflows_zeroed(std::string_view text, const Prescan& shape) {
  std::string out(text);
  for (const Overflowing& o : shape.overflowing) {
    out.replace(o.offset, o.length, "0e" + std::string(o.length - 2, '0'));
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  // Lead bytes with the range allowed for the second byte (which excludes overlong forms,
  // surrogates and code points beyond U+10FFFF); later bytes are 80..BF.
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the fault.
std::string_view reader_fault(const char* what) {
  std::string_view text(what);
  if (text.starts_with('[')) {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return text;
}

// The reader quotes the bytes it read last as they are, so the quote may end inside a character
// or hold bytes that are not UTF-8 at all: each such byte becomes U+FFFD, as messages are text.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_sequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// The reader's "last read: '…'" quote of a text whose overflowing literals were replaced, put back
// in terms of the text as the caller wrote it. The quote covers the bytes just before `end` (where
// the reader stopped), each control byte written "<U+00XX>".
std::string restore_last_read(std::string_view fault, std::string_view original, std::size_t end,
                              const Prescan& shape) {
  constexpr std::string_view kLastRead = "last read: '";
  const std::size_t open = fault.find(kLastRead);
  if (open == std::string_view::npos) return std::string(fault);
  const std::size_t start = open + kLastRead.size();
  std::size_t close = fault.rfind("'; expected ");
  if (close == std::string_view::npos || close < start)
    close = fault.ends_with('\'') ? fault.size() - 1 : start;
  const std::string_view quote = fault.substr(start, close - start);
  const auto escaped = [](std::string_view q, std::size_t i) {
    return q.substr(i, 3) == "<U+" && i + 8 <= q.size() && q[i + 7] == '>';
  };
  std::size_t raw = 0;
  for (std::size_t i = 0; i < quote.size(); ++raw) i += escaped(quote, i) ? 8 : 1;
  if (raw > end || end > original.size()) return std::string(fault);
  const std::size_t begin = end - raw;
  bool touched = false;
  for (const Overflowing& o : shape.overflowing)
    touched = touched || (o.offset < end && o.offset + o.length > begin);
  if (!touched) return std::string(fault);
  std::string out(fault.substr(0, start));
  for (char c : original.substr(begin, raw)) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "<U+00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      out += '>';
    } else {
      out += c;
    }
  }
  out += fault.substr(close);
  return out;
}

DavivError not_json(std::string_view fault) {
  std::string message(kNotJson);
  message += fault;
  return invalid_parameter_error(std::move(message));
}

DavivError not_json_at(const TextPosition& at, std::string_view fault) {
  std::string message =
      "parse error at line " + uint_text(at.line) + ", column " + uint_text(at.column) + ": ";
  message += fault;
  return not_json(message);
}

// One reading of `text`: containers deeper than the limit throw TooDeep, and the number literals
// whose ordinals `overflowing` lists become infinities of their sign.
Json read_json(std::string_view text, std::span<const Overflowing> overflowing) {
  std::size_t ordinal = 0;
  std::size_t next = 0;
  const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (static_cast<std::size_t>(depth) >= kJsonMaxDepth) throw TooDeep{};
    } else if (event == Json::parse_event_t::value && parsed.is_number()) {
      if (next < overflowing.size() && overflowing[next].ordinal == ordinal) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        parsed = overflowing[next].negative ? -inf : inf;
        ++next;
      }
      ++ordinal;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), callback);
}

// One reading with the reader's faults turned into this engine's. `overflow` marks the one fault
// that a second reading, with the overflowing literals as infinities, gets past.
struct Attempt {
  Result<Json> result = Json();
  bool overflow = false;
};

// `text` is what the reader reads: the caller's text, or (with_infinities) the caller's text with
// its overflowing literals replaced, which the faults then quote as the caller wrote them.
Attempt attempt(std::string_view original, std::string_view text, const Prescan& shape,
                bool with_infinities) {
  constexpr std::string_view kNulFault = "unexpected NUL character; expected a JSON value or end of input";
  Attempt out;
  try {
    out.result = read_json(text, with_infinities ? std::span<const Overflowing>(shape.overflowing)
                                                 : std::span<const Overflowing>());
    // The reader stopped at a NUL byte as if the input ended there: what follows was not read.
    if (shape.nul.line != 0) out.result = not_json_at(shape.nul, kNulFault);
  } catch (const TooDeep&) {
    out.result = not_json_at(shape.too_deep, "nesting deeper than " + uint_text(kJsonMaxDepth) + " levels");
  } catch (const Json::parse_error& e) {
    // A fault met at the NUL byte (or after it) is that byte's.
    if (shape.nul.line != 0 && e.byte > shape.nul.offset) {
      out.result = not_json_at(shape.nul, kNulFault);
    } else if (with_infinities) {
      out.result = not_json(valid_utf8(restore_last_read(reader_fault(e.what()), original, e.byte, shape)));
    } else {
      out.result = not_json(valid_utf8(reader_fault(e.what())));
    }
  } catch (const Json::out_of_range& e) {
    out.result = not_json(valid_utf8(reader_fault(e.what())));
    out.overflow = e.id == 406;
  }
  return out;
}

}  // namespace

// --- the fast reader -----------------------------------------------------------------------------

namespace {

// Whether the text may hold the integer literal -0: the complete reader keeps it as a signed
// integer, simdjson as the integer 0 without a sign (which the conversion below makes unsigned).
// A "-0" inside a string may be taken for one; that only sends the text to the complete reader.
bool may_hold_minus_zero_integer(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    if (at + 2 == text.size()) return true;
    const char next = text[at + 2];
    if (next != '.' && next != 'e' && next != 'E' && !is_digit(next)) return true;
  }
  return false;
}

// simdjson's document made into the handlers' one, value by value as the complete reader makes it:
// integers without a sign are unsigned, negative ones signed, a repeated key keeps its first
// place and takes its last value. False when a container opens deeper than the limit.
class FastConversion {
 public:
  bool convert(simdjson::dom::element from, std::size_t depth, Json& to) {
    using simdjson::dom::element_type;
    switch (from.type()) {
      case element_type::ARRAY: {
        if (depth >= kJsonMaxDepth) return false;
        const simdjson::dom::array items = from.get_array().value_unsafe();
        to = Json::array();
        auto& out = to.get_ref<Json::array_t&>();
        out.reserve(items.size());
        for (simdjson::dom::element item : items) {
          // Rows of doubles are the bulk of a large text: made in place.
          if (item.type() == element_type::DOUBLE) {
            out.emplace_back(static_cast<Json::number_float_t>(item.get_double().value_unsafe()));
          } else if (!convert(item, depth + 1, out.emplace_back())) {
            return false;
          }
        }
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= kJsonMaxDepth) return false;
        const simdjson::dom::object members = from.get_object().value_unsafe();
        to = Json::object();
        auto& out = to.get_ref<Json::object_t&>();
        for (simdjson::dom::key_value_pair member : members) {
          if (!convert(member.value, depth + 1, out[std::string(member.key)])) return false;
        }
        return true;
      }
      case element_type::INT64: {
        const std::int64_t v = from.get_int64().value_unsafe();
        if (v < 0) {
          to = static_cast<Json::number_integer_t>(v);
        } else {
          if (v == 0) unsigned_zeros = true;
          to = static_cast<Json::number_unsigned_t>(v);
        }
        return true;
      }
      case element_type::UINT64:
        to = static_cast<Json::number_unsigned_t>(from.get_uint64().value_unsafe());
        return true;
      case element_type::DOUBLE:  // correctly rounded; a literal beyond a double was refused
        to = static_cast<Json::number_float_t>(from.get_double().value_unsafe());
        return true;
      case element_type::STRING:
        to = Json::string_t(from.get_string().value_unsafe());
        return true;
      case element_type::BOOL:
        to = from.get_bool().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        to = nullptr;
        return true;
    }
    return false;
  }

  // Whether an integer 0 was read (which might have been written -0).
  bool unsigned_zeros = false;
};

}  // namespace

std::optional<Json> read_args_text_fast(std::string_view text) {
  // What only the complete reader handles as the rules say: a byte order mark (simdjson skips it),
  // a NUL byte (the complete reader stops there) and escapes in strings (the complete reader's
  // surrogate rules). Each is a search of the bytes, at memory speed.
  if (text.starts_with(kByteOrderMark) || text.find('\0') != std::string_view::npos ||
      text.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Everything simdjson refuses goes to the complete reader too: faults, numbers beyond a double
  // or beyond 64-bit integers, a nesting beyond its limit (set a level above ours, which the
  // conversion checks). An empty text is not JSON, and simdjson would copy from its null data.
  if (text.empty()) return std::nullopt;
  simdjson::dom::parser parser;
  if (parser.allocate(text.size(), kJsonMaxDepth + 1) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  FastConversion conversion;
  Json out;
  if (!conversion.convert(root, 0, out)) return std::nullopt;
  if (conversion.unsigned_zeros && may_hold_minus_zero_integer(text)) return std::nullopt;
  return out;
}

// --- letting documents go -----------------------------------------------------------------------

namespace {

// Empties the containers of a value from the inside out; those nested deeper than the limit are
// left to nlohmann's destructor, which needs no call stack for them.
void empty_containers(Json& value, std::size_t depth) noexcept {
  if (depth >= kJsonMaxDepth) return;
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      if (item.is_structured()) empty_containers(item, depth + 1);
    }
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) {
      if (member.second.is_structured()) empty_containers(member.second, depth + 1);
    }
    members.clear();
  }
}

}  // namespace

// --- the texts -----------------------------------------------------------------------------------

Result<Json> read_args_text_complete(std::string_view text) {
  // The reader would skip a byte order mark; only white space may stand before the value.
  if (text.starts_with(kByteOrderMark)) {
    return not_json(
        "parse error at line 1, column 1: byte order mark before the value; "
        "expected '[', '{', or a literal");
  }
  const Prescan shape = prescan(text);
  Attempt first = attempt(text, text, shape, false);
  if (!first.overflow || shape.overflowing.empty()) return std::move(first.result);
  // A number literal beyond the range of a double: read again with such literals as infinities, so
  // that the argument that holds one is refused as not finite rather than as not JSON.
  return std::move(attempt(text, with_overflows_zeroed(text, shape), shape, true).result);
}

Result<Json> parse_args_text(std::string_view text) {
  // Faults are rare and answers are not: the complete reader reads what the fast one declines.
  if (std::optional<Json> fast = read_args_text_fast(text)) return std::move(*fast);
  return read_args_text_complete(text);
}

// Three quarters of dump()'s time is its double-to-text (Grisu2), whose digits are part of the
// results; a walk of our own around the same routine measured no faster.
std::string compact_json(const Json& value) { return value.dump(); }

void dispose_json(Json& value) noexcept {
  empty_containers(value, 0);
  value = nullptr;
}

}  // namespace kd::portfolio
