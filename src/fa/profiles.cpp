/*
 * Decodes methodology profiles from a TOML document and rebuilds a profile once a caller's
 * overrides are applied. A table of eight field descriptors, in Profile's declared order, ties
 * each key to a reader that turns a format-neutral ValueRef into that member. Both TOML nodes and
 * JSON values are converted to ValueRef before those readers run. A TOML profile may be a keyed
 * table or an array of eight positional values, and its enumeration fields may also be single-key
 * tables. Overrides go through the JSON view: profile_view renders the stored profile, the
 * overridden keys are replaced, and the whole view is read back into a fresh Profile.
 */
#include "fa/profiles.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "fa/registry.hpp"
#include "fa/toml_reader.hpp"

namespace kd::fa {

std::string_view snapshot_name(Snapshot s) noexcept {
  // Any value other than period_end yields "next_period_end"; these strings are also what
  // read_member_name matches when decoding, so renaming one changes which input is accepted.
  return s == Snapshot::period_end ? "period_end" : "next_period_end";
}

std::string_view year_valuation_name(YearValuation v) noexcept {
  return v == YearValuation::next_year_end_listed ? "next_year_end_listed" : "snapshot";
}

namespace {

// ---- Knob values, whatever format they come from. Each read gives nothing or the message. ----

using Problem = std::optional<std::string>;

// Every reader writes `out` only on its success path, so a read that returns a message leaves the
// target member as it was.
Problem read_text_value(const ValueRef& v, std::string& out) {
  if (v.kind != ValueRef::Kind::String) return invalid_type_message(v, "a string");
  out = std::string(v.text);
  return std::nullopt;
}

Problem read_bool_value(const ValueRef& v, bool& out) {
  if (v.kind != ValueRef::Kind::Boolean) return invalid_type_message(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

// Unsigned values pass as they are; signed ones only when not negative. For example, -1 gives an
// invalid-value message, 7 becomes 7, and a float gives a wrong-type message.
Problem read_usize_value(const ValueRef& v, std::uint64_t& out) {
  if (v.kind == ValueRef::Kind::UnsignedInteger) {
    out = v.unsigned_integer;
    return std::nullopt;
  }
  if (v.kind != ValueRef::Kind::Integer) return invalid_type_message(v, "usize");
  if (v.integer < 0) return invalid_value_message(v, "usize");
  out = static_cast<std::uint64_t>(v.integer);
  return std::nullopt;
}

Problem read_i32_value(const ValueRef& v, std::int32_t& out) {
  // An UnsignedInteger counts as out of range rather than as the wrong type; from json_value_ref
  // that kind only carries numbers above the int64 maximum.
  if (v.kind == ValueRef::Kind::UnsignedInteger) return invalid_value_message(v, "i32");
  if (v.kind != ValueRef::Kind::Integer) return invalid_type_message(v, "i32");
  // For example, 2147483648 fails here while -2147483648 is accepted.
  if (v.integer < std::numeric_limits<std::int32_t>::min() ||
      v.integer > std::numeric_limits<std::int32_t>::max()) {
    return invalid_value_message(v, "i32");
  }
  out = static_cast<std::int32_t>(v.integer);
  return std::nullopt;
}

Problem read_f64_value(const ValueRef& v, double& out) {
  switch (v.kind) {
    case ValueRef::Kind::Float:
      out = v.number;
      return std::nullopt;
    case ValueRef::Kind::Integer:
      // Both integer kinds are widened to double, so integers beyond 2^53 may round.
      out = static_cast<double>(v.integer);
      return std::nullopt;
    case ValueRef::Kind::UnsignedInteger:
      out = static_cast<double>(v.unsigned_integer);
      return std::nullopt;
    default:
      return invalid_type_message(v, "f64");
  }
}

// An enumeration is written as its member name (letter case included).
template <class E>
Problem read_member_name(std::string_view name, const std::array<E, 2>& members,
                         std::string_view (*name_of)(E) noexcept, E& out) {
  // The match is exact, so "Period_End" does not match; when nothing matches, the message lists
  // both members' names.
  for (E m : members) {
    if (name_of(m) == name) {
      out = m;
      return std::nullopt;
    }
  }
  return unknown_variant_message(name, {name_of(members[0]), name_of(members[1])});
}

constexpr std::array<Snapshot, 2> kSnapshots{Snapshot::period_end, Snapshot::next_period_end};
constexpr std::array<YearValuation, 2> kYearValuations{YearValuation::next_year_end_listed,
                                                       YearValuation::snapshot};
// The expected type reads "string or map" because the TOML path also accepts a single-key table;
// on the JSON path an object becomes a Map ValueRef and fails here.
constexpr std::string_view kEnumExpected = "string or map";

template <class E>
Problem read_enum_value(const ValueRef& v, const std::array<E, 2>& members,
                        std::string_view (*name_of)(E) noexcept, E& out) {
  if (v.kind != ValueRef::Kind::String) return invalid_type_message(v, kEnumExpected);
  return read_member_name(v.text, members, name_of, out);
}

// ---- The fields of a Profile, in declared order (also the view's key order and the order of
// the positional form) ----

struct KnobField {
  std::string_view key;
  // When true, a keyed TOML profile without this key fails. The positional form always supplies
  // all eight values, and reading the view back does not consult this flag.
  bool required;
  // Decodes the value into the matching Profile member, or returns the message.
  Problem (*read)(const ValueRef& v, Profile& out);
};

// Order matters: positional arrays are read by index into this table, and kSnapshotField and
// kYearValuationField below index into it. Inserting or reordering entries must keep all of them
// in step.
const std::array<KnobField, 8> kProfileFields{{
    {"name", false, [](const ValueRef& v, Profile& p) { return read_text_value(v, p.name); }},
    {"description", false, [](const ValueRef& v, Profile& p) { return read_text_value(v, p.description); }},
    {"q4_from_annual", true,
     [](const ValueRef& v, Profile& p) { return read_bool_value(v, p.q4_from_annual); }},
    {"quarter_avg_points", true,
     [](const ValueRef& v, Profile& p) { return read_usize_value(v, p.quarter_avg_points); }},
    {"snapshot", true,
     [](const ValueRef& v, Profile& p) {
       return read_enum_value(v, kSnapshots, &snapshot_name, p.snapshot);
     }},
    {"snapshot_lag_days", false,
     [](const ValueRef& v, Profile& p) { return read_i32_value(v, p.snapshot_lag_days); }},
    {"year_valuation", true,
     [](const ValueRef& v, Profile& p) {
       return read_enum_value(v, kYearValuations, &year_valuation_name, p.year_valuation);
     }},
    {"days_in_year", true, [](const ValueRef& v, Profile& p) { return read_f64_value(v, p.days_in_year); }},
}};

// Indexes of the snapshot and year_valuation entries in kProfileFields; they must track that
// table's order.
constexpr std::size_t kSnapshotField = 4;
constexpr std::size_t kYearValuationField = 6;

// ---- profiles.toml ----

// In the document an enumeration may also be a table whose single key is the member name.
Problem read_toml_enum_table(const toml::table& table, std::size_t field, Profile& out) {
  // Zero or several keys fail with a type message built from a bare Map ValueRef. For example,
  // {period_end = 1, next_period_end = 2} is refused.
  if (table.size() != 1) {
    ValueRef found;
    found.kind = ValueRef::Kind::Map;
    return invalid_type_message(found, "map with a single key");
  }
  // Only the key's name is used; the value stored under it is ignored.
  const std::string_view member = table.begin()->first.str();
  // Any field other than kSnapshotField is treated as year_valuation, so callers must pass one of
  // the two enum indexes.
  if (field == kSnapshotField) return read_member_name(member, kSnapshots, &snapshot_name, out.snapshot);
  return read_member_name(member, kYearValuations, &year_valuation_name, out.year_valuation);
}

Problem read_toml_knob(const toml::node& node, std::size_t field, Profile& out) {
  Problem p;
  const auto* table = node.as_table();
  // The table form is tried only for the two enum fields. A table given for any other field goes
  // to that field's reader and fails there with its type message.
  if (table != nullptr && (field == kSnapshotField || field == kYearValuationField)) {
    p = read_toml_enum_table(*table, field, out);
  } else {
    std::string scratch;
    p = kProfileFields[field].read(toml_read::value_ref(node, scratch), out);
  }
  // The message is tied to the node's source position, so the reported error points into the
  // document.
  if (p) return toml_read::at(std::move(*p), node.source());
  return std::nullopt;
}

Problem read_toml_profile(const toml::node& node, Profile& out) {
  if (const auto* arr = node.as_array()) {
    // The positional form: the eight values in declared order.
    constexpr std::string_view kExpected = "struct Profile with 8 elements";
    // The array must have exactly eight elements; a seven-element array fails before any element
    // is read.
    if (arr->size() != kProfileFields.size()) {
      return toml_read::at(invalid_length_message(arr->size(), kExpected), node.source());
    }
    for (std::size_t i = 0; i < kProfileFields.size(); ++i) {
      // Element i goes to field i. The first bad element stops the read, and the fields before it
      // are already written into out.
      if (Problem p = read_toml_knob(*arr->get(i), i, out)) return p;
    }
    return std::nullopt;
  }
  const auto* table = node.as_table();
  if (table == nullptr) return toml_read::invalid_type(node, "struct Profile");
  // Records which fields appeared, so the required ones can be checked once every key has been
  // read.
  std::array<bool, kProfileFields.size()> seen{};
  // Keys are visited in document order, so the first bad value reported is the first one in the
  // file. Keys that match no field are skipped silently.
  for (const auto& [key, value] : toml_read::entries_in_document_order(*table)) {
    for (std::size_t i = 0; i < kProfileFields.size(); ++i) {
      if (kProfileFields[i].key != key) continue;
      if (Problem p = read_toml_knob(*value, i, out)) return p;
      seen[i] = true;
      break;
    }
  }
  // The first missing required field in declared order is reported. For example, a table lacking
  // both snapshot and days_in_year reports snapshot.
  for (std::size_t i = 0; i < kProfileFields.size(); ++i) {
    if (kProfileFields[i].required && !seen[i]) {
      return toml_read::at(missing_field_message(kProfileFields[i].key), node.source());
    }
  }
  return std::nullopt;
}

// ---- The view object read back (overrides) ----

ValueRef json_value_ref(const nlohmann::ordered_json& j) {
  // Unsigned JSON numbers that fit in int64 become Integer, so a 5 stored as unsigned still passes
  // read_i32_value. Only values above 9223372036854775807 stay UnsignedInteger. Arrays and objects
  // carry only their kind, and null or any other type becomes Null.
  ValueRef v;
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::boolean:
      v.kind = ValueRef::Kind::Boolean;
      v.boolean = j.get<bool>();
      break;
    case T::number_integer:
      v.kind = ValueRef::Kind::Integer;
      v.integer = j.get<std::int64_t>();
      break;
    case T::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v.kind = ValueRef::Kind::Integer;
        v.integer = static_cast<std::int64_t>(u);
      } else {
        v.kind = ValueRef::Kind::UnsignedInteger;
        v.unsigned_integer = u;
      }
      break;
    }
    case T::number_float:
      v.kind = ValueRef::Kind::Float;
      v.number = j.get<double>();
      break;
    case T::string:
      v.kind = ValueRef::Kind::String;
      v.text = j.get_ref<const std::string&>();
      break;
    case T::array:
      v.kind = ValueRef::Kind::Sequence;
      break;
    case T::object:
      v.kind = ValueRef::Kind::Map;
      break;
    default:
      v.kind = ValueRef::Kind::Null;
      break;
  }
  return v;
}

// Reads every field of the view in its key order; the first that does not decode fails.
Problem read_profile_from_view(const nlohmann::ordered_json& view, Profile& out) {
  // There is no required-field check here. Keys that match no field are ignored, and a null value
  // fails its reader, e.g. the null that profile_view writes for a non-finite days_in_year fails
  // read_f64_value.
  for (const auto& [key, value] : view.items()) {
    for (const KnobField& field : kProfileFields) {
      if (field.key != key) continue;
      if (Problem p = field.read(json_value_ref(value), out)) return p;
      break;
    }
  }
  return std::nullopt;
}

// Lists every known name in the map's byte order, joined by ", ", e.g. "a, b". An empty map gives
// an empty list.
DavivError no_such_profile(std::string_view name, const ProfileMap& profiles) {
  std::string known;
  for (const auto& [id, profile] : profiles) {
    if (!known.empty()) known += ", ";
    known += id;
  }
  return DavivError::invalid_parameter("không có hồ sơ `" + std::string(name) + "`; có: " + known);
}

}  // namespace

TextResult<ProfileMap> decode_profile_document(std::string_view text) {
  auto parsed = toml_read::parse_document(text);
  if (!parsed) return TextResult<ProfileMap>::failure(std::move(parsed).error());
  const toml::table& root = parsed.value();
  // A missing profile key or one that is not a table fails before any profile is read.
  const toml::node* profiles_node = root.get("profile");
  if (profiles_node == nullptr) {
    return TextResult<ProfileMap>::failure(toml_read::at(missing_field_message("profile"), root.source()));
  }
  const auto* profiles_table = profiles_node->as_table();
  if (profiles_table == nullptr) {
    return TextResult<ProfileMap>::failure(toml_read::invalid_type(*profiles_node, "a map"));
  }
  ProfileMap profiles;
  for (const auto& [key, node] : toml_read::entries_in_document_order(*profiles_table)) {
    // Each entry starts from a default Profile, so fields the entry omits keep the struct's
    // defaults.
    Profile profile;
    // The first profile that fails stops the whole decode; no partial map is returned.
    if (Problem p = read_toml_profile(*node, profile)) return TextResult<ProfileMap>::failure(std::move(*p));
    // The table key replaces any name value the entry itself gave.
    profile.name = std::string(key);
    profiles.insert_or_assign(std::string(key), std::move(profile));
  }
  return profiles;
}

Result<Profile> resolve_profile(const ProfileMap& profiles, std::string_view name,
                                const OverrideList& overrides) {
  // Looking up with a string_view works because ProfileMap's comparator is std::less<>.
  const auto found = profiles.find(name);
  if (found == profiles.end()) return no_such_profile(name, profiles);
  const Profile& stored = found->second;
  // Without overrides, the stored profile is copied out with no JSON round trip.
  if (overrides.empty()) return stored;

  nlohmann::ordered_json view = profile_view(stored);
  for (const auto& [knob, value] : overrides) {
    // Overrides apply in the caller's order, so a repeated knob keeps its last value. A key absent
    // from the view, such as "snapshot_lag", fails, as do name and description.
    if (knob == "name" || knob == "description" || !view.contains(knob)) {
      return DavivError::invalid_parameter("không có nút `" + knob + "`");
    }
    // Any JSON value is accepted here; its type is checked only when the view is read back.
    view[knob] = value;
  }
  Profile resolved;
  if (Problem p = read_profile_from_view(view, resolved)) {
    return DavivError::invalid_parameter("giá trị nút không hợp lệ: " + *p);
  }
  // Name and description come from the stored profile, since they cannot be overridden and the
  // read-back only echoes them.
  resolved.name = stored.name;
  resolved.description = stored.description;
  return resolved;
}

Result<Profile> resolve_profile(std::string_view name, const OverrideList& overrides) {
  return resolve_profile(ratio_registry().profiles, name, overrides);
}

nlohmann::ordered_json profile_view(const Profile& profile) {
  // Enumerations are passed by member name, so the view can be read back through read_enum_value.
  return profile_view_map(profile.name, profile.description, profile.q4_from_annual,
                          profile.quarter_avg_points, snapshot_name(profile.snapshot),
                          profile.snapshot_lag_days, year_valuation_name(profile.year_valuation),
                          profile.days_in_year);
}

nlohmann::ordered_json profile_view_map(std::string_view name, std::string_view description,
                                        bool q4_from_annual, std::uint64_t quarter_avg_points,
                                        std::string_view snapshot, std::int32_t snapshot_lag_days,
                                        std::string_view year_valuation, double days_in_year) {
  nlohmann::ordered_json view = nlohmann::ordered_json::object();
  view["name"] = name;
  view["description"] = description;
  view["q4_from_annual"] = q4_from_annual;
  view["quarter_avg_points"] = quarter_avg_points;
  view["snapshot"] = snapshot;
  view["snapshot_lag_days"] = snapshot_lag_days;
  view["year_valuation"] = year_valuation;
  // JSON numbers cannot hold NaN or infinity, so a non-finite value is written as null.
  if (std::isfinite(days_in_year)) {
    view["days_in_year"] = days_in_year;
  } else {
    view["days_in_year"] = nullptr;
  }
  return view;
}

}  // namespace kd::fa
