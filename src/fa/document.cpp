/*
 * Decodes the ratio registry from TOML into plain records and builds the error messages that the
 * engine's typed readers share. Each record type is described by a constant table of fields, each
 * giving a key, a required flag and a reader. read_record walks one TOML table against such a
 * table, and read_record_list applies it to every element of an array. The registry's own table
 * nests the meta, define and ratio tables, so decode_ratio_document parses once and hands the root
 * to read_record. Every reader stops at the first problem and returns it.
 */
#include "fa/document.hpp"

#include <array>
#include <cstdio>

#include "common/numtext.hpp"
#include "fa/toml_reader.hpp"

namespace kd::fa {

namespace {

// The text between the quotes of `string "..."`: quotes, backslashes and control characters
// escaped, so that the value reads unambiguously inside a one-line message.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          std::array<char, 12> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", u);
          out += buf.data();
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string describe_value(const ValueRef& v) {
  switch (v.kind) {
    case ValueRef::Kind::String:
      return "string \"" + escaped(v.text) + "\"";
    case ValueRef::Kind::Integer:
      return "integer `" + int_text(v.integer) + "`";
    case ValueRef::Kind::UnsignedInteger:
      return "integer `" + uint_text(v.unsigned_integer) + "`";
    case ValueRef::Kind::Float:
      return "floating point `" + float_repr(v.number) + "`";
    case ValueRef::Kind::Boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case ValueRef::Kind::Null:
      return "null";
    case ValueRef::Kind::Sequence:
      return "sequence";
    case ValueRef::Kind::Map:
      return "map";
    case ValueRef::Kind::DateTime:
      // Unlike a string, a datetime's TOML form is inserted without escaping.
      return "datetime `" + std::string(v.text) + "`";
  }
  // Reached only for a Kind value outside the enumerators, which falls back to "null".
  return "null";
}

std::string missing_field_message(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string invalid_type_message(const ValueRef& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value_message(const ValueRef& found, std::string_view expected) {
  return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// With members a, b, c the endings are "expected `a`", "expected `a` or `b`" and "expected one of
// `a`, `b`, `c`"; an empty list gives "expected nothing".
std::string unknown_variant_message(std::string_view found, const std::vector<std::string_view>& members) {
  std::string out = "unknown variant `" + std::string(found) + "`, expected ";
  if (members.empty()) return out + "nothing";
  if (members.size() == 1) return out + "`" + std::string(members[0]) + "`";
  if (members.size() == 2) {
    return out + "`" + std::string(members[0]) + "` or `" + std::string(members[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += members[i];
    out += '`';
  }
  return out;
}

namespace {

using toml_read::Problem;

// One field of a record: its key, whether it must be present, and how it is read.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  // Returns a Problem, which is empty on success and tests true when there is one, as the
  // if-declarations below rely on.
  Problem (*read)(const toml::node& node, Record& out);
};

// Reads a record from a table: every known key in document order, unknown keys skipped; then the
// first absent required field, in declared order, is reported at the table's place.
template <class Record, std::size_t N>
Problem read_record(const toml::node& node, std::string_view struct_name,
                    const std::array<Field<Record>, N>& fields, Record& out) {
  const auto* table = node.as_table();
  // A value that is not a table is reported as an invalid type, with struct_name, e.g. "struct
  // RawMeta", as the expected text.
  if (table == nullptr) return toml_read::invalid_type(node, struct_name);
  std::array<bool, N> seen{};
  for (const auto& [key, value] : toml_read::entries_in_document_order(*table)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].key != key) continue;
      // A bad field value is returned at once, so it wins over any missing required field. The
      // rest of the table is left unread.
      if (Problem p = fields[i].read(*value, out)) return p;
      seen[i] = true;
      break;
    }
  }
  // Declared order decides which absence is reported. For example, a ratio lacking both `unit` and
  // `templates` reports missing field `unit`, since unit is declared first.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      // An absent field has no node of its own, so the problem is placed at the enclosing table.
      return toml_read::at(missing_field_message(fields[i].key), node.source());
    }
  }
  return std::nullopt;
}

template <class Record, std::size_t N>
Problem read_record_list(const toml::node& node, std::string_view struct_name,
                         const std::array<Field<Record>, N>& fields, std::vector<Record>& out) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return toml_read::invalid_type(node, "a sequence");
  // On a failing element, out keeps the records decoded before it.
  out.clear();
  out.reserve(arr->size());
  for (const toml::node& element : *arr) {
    // Each record starts default-constructed, so an absent optional field keeps its default, e.g.
    // sign "natural" and status "stable" in RawRatio.
    Record record;
    if (Problem p = read_record(element, struct_name, fields, record)) return p;
    out.push_back(std::move(record));
  }
  return std::nullopt;
}

// Turns a pointer-to-member into the plain function pointer that Field needs, so one reader
// template serves every text field.
template <class Record, std::string Record::*Member>
Problem read_text_member(const toml::node& node, Record& out) {
  return toml_read::read_text(node, out.*Member);
}
template <class Record, TextMap Record::*Member>
Problem read_map_member(const toml::node& node, Record& out) {
  return toml_read::read_text_map(node, out.*Member);
}

const std::array<Field<RawMeta>, 1> kMetaFields{{
    Field<RawMeta>{"version", true, &read_text_member<RawMeta, &RawMeta::version>},
}};

const std::array<Field<RawDefine>, 3> kDefineFields{{
    Field<RawDefine>{"id", true, &read_text_member<RawDefine, &RawDefine::id>},
    Field<RawDefine>{"formula", true, &read_text_member<RawDefine, &RawDefine::formula>},
    Field<RawDefine>{"by_template", false, &read_map_member<RawDefine, &RawDefine::by_template>},
}};

// The captureless lambda for `templates` converts to the same function pointer type as the member
// adapters.
const std::array<Field<RawRatio>, 13> kRatioFields{{
    Field<RawRatio>{"id", true, &read_text_member<RawRatio, &RawRatio::id>},
    Field<RawRatio>{"name_vi", true, &read_text_member<RawRatio, &RawRatio::name_vi>},
    Field<RawRatio>{"name_en", true, &read_text_member<RawRatio, &RawRatio::name_en>},
    Field<RawRatio>{"describe", true, &read_text_member<RawRatio, &RawRatio::describe>},
    Field<RawRatio>{"unit", true, &read_text_member<RawRatio, &RawRatio::unit>},
    Field<RawRatio>{"category", true, &read_text_member<RawRatio, &RawRatio::category>},
    Field<RawRatio>{
        "templates", true,
        [](const toml::node& n, RawRatio& r) { return toml_read::read_text_list(n, r.templates); }},
    Field<RawRatio>{"formula", true, &read_text_member<RawRatio, &RawRatio::formula>},
    Field<RawRatio>{"sign", false, &read_text_member<RawRatio, &RawRatio::sign>},
    Field<RawRatio>{"by_template", false, &read_map_member<RawRatio, &RawRatio::by_template>},
    Field<RawRatio>{"by_profile", false, &read_map_member<RawRatio, &RawRatio::by_profile>},
    Field<RawRatio>{"status", false, &read_text_member<RawRatio, &RawRatio::status>},
    Field<RawRatio>{"note", false, &read_text_member<RawRatio, &RawRatio::note>},
}};

// meta and ratio are required and define is optional; an absent define leaves the vector empty.
const std::array<Field<RawRegistry>, 3> kRegistryFields{{
    Field<RawRegistry>{"meta", true,
                       [](const toml::node& n, RawRegistry& r) {
                         return read_record(n, "struct RawMeta", kMetaFields, r.meta);
                       }},
    Field<RawRegistry>{"define", false,
                       [](const toml::node& n, RawRegistry& r) {
                         return read_record_list(n, "struct RawDefine", kDefineFields, r.define);
                       }},
    Field<RawRegistry>{"ratio", true,
                       [](const toml::node& n, RawRegistry& r) {
                         return read_record_list(n, "struct RawRatio", kRatioFields, r.ratio);
                       }},
}};

}  // namespace

TextResult<RawRegistry> decode_ratio_document(std::string_view text) {
  auto parsed = toml_read::parse_document(text);
  // A parse failure's message is passed on unchanged.
  if (!parsed) return TextResult<RawRegistry>::failure(std::move(parsed).error());
  RawRegistry registry;
  // The struct name appears only in the invalid-type message when the document root is not a
  // table.
  if (Problem p = read_record(parsed.value(), "struct RawRegistry", kRegistryFields, registry)) {
    return TextResult<RawRegistry>::failure(std::move(*p));
  }
  return registry;
}

}  // namespace kd::fa
