// Typed decoding of the two documents compiled into the ratio engine: the ratio registry
// (ratios.toml) and, through the same value descriptions and messages, the methodology profiles
// (profiles.toml, see profiles.hpp). The TOML text is parsed by toml++; what a record may hold and
// the words of every refusal are ours:
//   - keys match exactly, letter case included; a key that names no field is skipped with its
//     whole value;
//   - values are never converted between TOML kinds;
//   - absent optional fields take their defaults, an absent required field is an error;
//   - maps are ordered by the byte order of their keys, lists keep document order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kd::fa {

// A value, or the text of the first problem found. Used where failures are plain messages
// rather than engine errors (document decoding, registry loading).
template <class T>
class TextResult {
 public:
  TextResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static TextResult failure(std::string message) { return TextResult(std::move(message), 0); }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const& { return std::get<1>(v_); }
  std::string&& error() && { return std::get<1>(std::move(v_)); }

 private:
  TextResult(std::string message, int) : v_(std::in_place_index<1>, std::move(message)) {}
  std::variant<T, std::string> v_;
};

// Text to text, ordered by the byte order of the keys (std::string compares as unsigned bytes).
using TextMap = std::map<std::string, std::string>;

struct RawMeta {
  std::string version;
};

struct RawDefine {
  std::string id;
  std::string formula;
  TextMap by_template;  // template code or alias -> formula
};

struct RawRatio {
  std::string id;
  std::string name_vi;
  std::string name_en;
  std::string describe;
  std::string unit;
  std::string category;
  std::vector<std::string> templates;
  std::string formula;
  std::string sign = "natural";
  TextMap by_template;  // template code -> formula
  TextMap by_profile;   // profile name -> formula
  std::string status = "stable";
  std::string note;
};

struct RawRegistry {
  RawMeta meta;
  std::vector<RawDefine> define;
  std::vector<RawRatio> ratio;
};

// Decodes the ratio registry document. The error text carries the place in the document where
// the reader found the problem ("... at line 3 column 6").
TextResult<RawRegistry> decode_ratio_document(std::string_view text);

// ---- Value descriptions and decoder messages, shared by every typed reader of the engine ----

// One value as a typed reader sees it, whatever the source format (TOML node or JSON value).
struct ValueRef {
  enum class Kind : std::uint8_t {
    String,
    Integer,
    UnsignedInteger,
    Float,
    Boolean,
    Null,
    Sequence,
    Map,
    DateTime
  };
  Kind kind = Kind::Null;
  std::string_view text;  // String: the text; DateTime: its TOML form
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;  // an integer above the signed 64-bit range (JSON only)
  double number = 0.0;
  bool boolean = false;
};

// The found value in the reader's words: integer `5`, floating point `1.5`, boolean `true`,
// string "abc", null, sequence, map, datetime `1979-05-27`.
std::string describe_value(const ValueRef& v);

std::string missing_field_message(std::string_view field);  // missing field `{}`
std::string invalid_type_message(const ValueRef& found, std::string_view expected);
std::string invalid_value_message(const ValueRef& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
// unknown variant `{}`, expected `a` or `b` (or a list for more members)
std::string unknown_variant_message(std::string_view found, const std::vector<std::string_view>& members);

}  // namespace kd::fa
