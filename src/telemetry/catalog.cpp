/*
 * Turns the schema text into a Catalog in two stages. First, read_schema and its helpers check
 * only the document's shape and copy it into RawSchema, stopping at the first problem. That
 * message carries a line and column where the parser gives them. Then load_catalog applies the
 * rules (a valid lib id, allowed and closed dimensions, shared sets, each op through check_op) and
 * builds the Catalog, prefixing every message with "catalog: ". The dimensions "params" and "via"
 * are added from their shared sets before any op is checked, so an op may use them without the
 * document declaring them.
 */
#include "telemetry/catalog.hpp"

#include <toml++/toml.h>

#include <array>
#include <limits>
#include <utility>

#include "common/build_settings.hpp"
#include "common/text.hpp"

namespace kd::telemetry {
namespace {

// Largest number of dimension combinations one operation may count: the product over its
// dimensions of (values + 1), the extra one standing for "not given".
constexpr std::uint64_t kCombinationBudget = 2000;
constexpr std::size_t kPlainMaxBytes = 64;
constexpr std::size_t kIdMaxBytes = 32;

// These arrays are what shared_value_set returns, in this order; shared_set copies them into a
// ValueSet, which re-sorts them by bytes.
constexpr std::array<std::string_view, 2> kBoolValues = {"true", "false"};
constexpr std::array<std::string_view, 2> kParamsValues = {"default", "custom"};

// Dimensions that would let a count carry who, where or what a user worked on.
constexpr std::array<std::string_view, 10> kForbiddenDims = {"url",   "path",  "host",   "date",   "user",
                                                             "query", "email", "symbol", "ticker", "message"};

// Only these keys may appear at the root and in an op's table; unknown_key rejects any other, so a
// misspelt key fails the load instead of being ignored.
constexpr std::array<std::string_view, 4> kRootKeys = {"lib", "version", "dims", "ops"};
constexpr std::array<std::string_view, 6> kOpKeys = {"purpose", "question", "features",
                                                     "dims",    "outcomes", "codes"};

// ---- Step 1: the document's shape ----

// The document as written, before any rule beyond its shape is checked.
struct RawOp {
  // A key the document leaves out keeps its default here: empty, or FeaturesNone for `features`,
  // the variant's first alternative; check_op later demands a purpose and a question.
  std::vector<std::string> purpose;
  std::string question;
  FeatureSource features;
  std::vector<std::string> dims;
  std::vector<std::string> outcomes;
  std::vector<std::string> codes;
};
using RawDim = std::variant<std::vector<std::string>, std::string>;  // closed values, or a shared set
// Keyed by std::map, so load_catalog checks dimensions and ops in name order, and the first
// problem reported is the first by name.
struct RawSchema {
  std::string lib;
  std::uint32_t version = 0;
  std::map<std::string, RawDim> dims;
  std::map<std::string, RawOp> ops;
};

// A description of the first shape problem, or nothing.
using Problem = std::optional<std::string>;

std::string at(std::string message, const toml::source_region& where) {
  if (where.begin.line == 0) return message;
  return message + " at line " + std::to_string(where.begin.line) + " column " +
         std::to_string(where.begin.column);
}

Problem expected(const toml::node& node, std::string_view what, std::string_view expectation) {
  return at(std::string(what) + " must be " + std::string(expectation), node.source());
}

// On failure `out` is left untouched and the problem names `what` and the node's position.
Problem read_string(const toml::node& node, std::string_view what, std::string& out) {
  const auto* s = node.as_string();
  if (s == nullptr) return expected(node, what, "a string");
  out = s->get();
  return std::nullopt;
}

// An array whose elements are all strings (empty allowed).
bool string_array(const toml::node& node, std::vector<std::string>& out) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return false;
  // On a false return `out` keeps the strings read so far; each caller either discards it or stops
  // with a problem.
  out.clear();
  for (const toml::node& element : *arr) {
    const auto* s = element.as_string();
    if (s == nullptr) return false;
    out.push_back(s->get());
  }
  return true;
}

Problem read_strings(const toml::node& node, std::string_view what, std::vector<std::string>& out) {
  if (!string_array(node, out)) return expected(node, what, "an array of strings");
  return std::nullopt;
}

// Reports the first unknown key in the table's iteration order, positioned at the key itself, with
// `where` (such as " of op `x.y`") appended.
template <std::size_t N>
Problem unknown_key(const toml::table& table, const std::array<std::string_view, N>& known,
                    std::string_view where) {
  for (auto&& [key, node] : table) {
    bool found = false;
    for (std::string_view k : known) found = found || key.str() == k;
    if (!found) return at("unknown key `" + std::string(key.str()) + "`" + std::string(where), key.source());
  }
  return std::nullopt;
}

// The array is tried first, so `features = []` gives FeaturesClosed with no names, unlike an
// absent key, which leaves FeaturesNone; a table without a string `registry` is rejected.
Problem read_features(const toml::node& node, std::string_view what, FeatureSource& out) {
  std::vector<std::string> names;
  if (string_array(node, names)) {
    out = FeaturesClosed{ValueSet(names.begin(), names.end())};
    return std::nullopt;
  }
  // A table names a registry; its other keys are left for later uses of the format.
  if (const auto* table = node.as_table()) {
    if (const auto* registry = table->get_as<std::string>("registry")) {
      out = FeaturesRegistry{registry->get()};
      return std::nullopt;
    }
  }
  return expected(node, what, "an array of strings or a table holding the string `registry`");
}

// Fills an entry that read_schema has already created in schema.ops; only the keys present are
// read, and each must have the right type.
Problem read_op(const std::string& name, const toml::node& node, RawOp& op) {
  const std::string of = " of op `" + name + "`";
  const auto* table = node.as_table();
  if (table == nullptr) return expected(node, "op `" + name + "`", "a table");
  if (Problem p = unknown_key(*table, kOpKeys, of)) return p;
  if (const auto* n = table->get("purpose")) {
    if (Problem p = read_strings(*n, "`purpose`" + of, op.purpose)) return p;
  }
  if (const auto* n = table->get("question")) {
    if (Problem p = read_string(*n, "`question`" + of, op.question)) return p;
  }
  if (const auto* n = table->get("features")) {
    if (Problem p = read_features(*n, "`features`" + of, op.features)) return p;
  }
  if (const auto* n = table->get("dims")) {
    if (Problem p = read_strings(*n, "`dims`" + of, op.dims)) return p;
  }
  if (const auto* n = table->get("outcomes")) {
    if (Problem p = read_strings(*n, "`outcomes`" + of, op.outcomes)) return p;
  }
  if (const auto* n = table->get("codes")) {
    if (Problem p = read_strings(*n, "`codes`" + of, op.codes)) return p;
  }
  return std::nullopt;
}

Problem read_schema(const toml::table& root, RawSchema& schema) {
  if (Problem p = unknown_key(root, kRootKeys, "")) return p;

  // `lib`, `version` and `ops` are required; `dims` may be left out.
  const auto* lib = root.get("lib");
  if (lib == nullptr) return "missing key `lib`";
  if (Problem p = read_string(*lib, "`lib`", schema.lib)) return p;

  const auto* version = root.get("version");
  if (version == nullptr) return "missing key `version`";
  const auto* v = version->as_integer();
  // A TOML integer arrives as a signed 64-bit value, so the range is checked before narrowing; -1
  // or 4294967296 fails here.
  if (v == nullptr || v->get() < 0 || v->get() > std::numeric_limits<std::uint32_t>::max()) {
    return expected(*version, "`version`", "an integer from 0 to 4294967295");
  }
  schema.version = static_cast<std::uint32_t>(v->get());

  if (const auto* dims = root.get("dims")) {
    const auto* table = dims->as_table();
    if (table == nullptr) return expected(*dims, "`dims`", "a table");
    for (auto&& [key, node] : *table) {
      const std::string name(key.str());
      std::vector<std::string> values;
      // A string is kept as the name of a shared set; whether that set exists is checked only in
      // load_catalog.
      if (string_array(node, values)) {
        schema.dims.emplace(name, std::move(values));
      } else if (const auto* s = node.as_string()) {
        schema.dims.emplace(name, s->get());
      } else {
        return expected(node, "dimension `" + name + "`", "an array of strings or the name of a shared set");
      }
    }
  }

  const auto* ops = root.get("ops");
  if (ops == nullptr) return "missing key `ops`";
  const auto* table = ops->as_table();
  if (table == nullptr) return expected(*ops, "`ops`", "a table");
  for (auto&& [key, node] : *table) {
    const std::string name(key.str());
    if (Problem p = read_op(name, node, schema.ops[name])) return p;
  }
  return std::nullopt;
}

// ---- Steps 2 to 6: the rules ----

std::string failure(std::string message) { return "catalog: " + std::move(message); }

bool is_forbidden_dim(std::string_view name) {
  for (std::string_view f : kForbiddenDims) {
    if (f == name) return true;
  }
  return false;
}

ValueSet shared_set(std::span<const std::string_view> values) {
  ValueSet out;
  for (std::string_view v : values) out.emplace(v);
  return out;
}

bool all_plain(const ValueSet& values) {
  for (const std::string& v : values) {
    if (!is_plain(v)) return false;
  }
  return true;
}

// On overflow the product sticks at the largest uint64, which always exceeds kCombinationBudget,
// so the budget check fails instead of wrapping to a small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The operation's rules, in the order their messages take precedence.
std::optional<std::string> check_op(const Catalog& catalog, const std::string& name, const RawOp& op) {
  // The messages follow this order: name, purpose and question, undeclared dimension, budget,
  // features, outcomes.
  if (!is_op_name(name)) return "op `" + name + "` is not `group.action`";
  if (op.purpose.empty() || trim_white_space(op.question).empty()) {
    return "op `" + name + "` needs a purpose and a question";
  }
  std::uint64_t combinations = 1;
  for (const std::string& dim : op.dims) {
    const ValueSet* values = catalog.dim(dim);
    if (values == nullptr) return "op `" + name + "` uses undeclared dimension `" + dim + "`";
    // A repeated dimension counts twice. For example, ["bool", "bool"] gives 3 * 3 = 9
    // combinations, while three dimensions of 12 values give 13^3 = 2197 and exceed the budget of
    // 2000.
    combinations = saturating_mul(combinations, std::uint64_t{values->size()} + 1);
  }
  if (combinations > kCombinationBudget) {
    return "op `" + name + "` has " + std::to_string(combinations) + " dimension combinations (budget " +
           std::to_string(kCombinationBudget) + ")";
  }
  // Only a closed feature list is checked; a registry's names are not known here.
  if (const auto* closed = std::get_if<FeaturesClosed>(&op.features); closed && !all_plain(closed->names)) {
    return "op `" + name + "` has a feature that is not plain";
  }
  for (const std::string& outcome : op.outcomes) {
    if (!is_plain(outcome)) return "op `" + name + "` has an outcome that is not plain";
  }
  return std::nullopt;
}

}  // namespace

// The check is byte by byte, so any non-ASCII byte (as in UTF-8 text) makes a value not plain.
bool is_plain(std::string_view value) noexcept {
  if (value.empty() || value.size() > kPlainMaxBytes) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_id(std::string_view value) noexcept {
  if (value.empty() || value.size() > kIdMaxBytes) return false;
  for (char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An empty half fails is_id too, so ".x" and "x." are rejected.
bool is_op_name(std::string_view name) noexcept {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  return is_id(name.substr(0, dot)) && is_id(name.substr(dot + 1));  // a second dot fails is_id
}

const CatalogOp* Catalog::op(std::string_view name) const {
  const auto it = ops.find(name);
  return it == ops.end() ? nullptr : &it->second;
}

const ValueSet* Catalog::dim(std::string_view name) const {
  const auto it = dims.find(name);
  return it == dims.end() ? nullptr : &it->second;
}

// The spans point into static arrays and stay valid for the program's life.
std::optional<std::span<const std::string_view>> shared_value_set(std::string_view name) {
  if (name == "bool") return std::span<const std::string_view>(kBoolValues);
  if (name == "params") return std::span<const std::string_view>(kParamsValues);
  if (name == "via") return std::span<const std::string_view>(build::kViaValues);
  return std::nullopt;
}

Result<Catalog, std::string> load_catalog(std::string_view text) {
  // A syntax error is reported with its position before any shape or rule is checked.
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return failure(at(std::string(err.description()), err.source()));
  }
  RawSchema raw;
  if (Problem p = read_schema(parsed.table(), raw)) return failure(std::move(*p));

  // The lib id is checked only after the whole shape has been read, so a shape problem anywhere
  // takes precedence.
  if (!is_id(raw.lib)) return failure("lib `" + raw.lib + "` is not an id");

  Catalog catalog;
  catalog.lib = raw.lib;
  catalog.version = raw.version;
  // Dimensions are checked before ops, because check_op looks each op's dimensions up in the
  // catalog built here.
  for (const auto& [name, given] : raw.dims) {
    if (is_forbidden_dim(name)) return failure("`" + name + "` may not be a dimension");
    ValueSet values;
    if (const auto* shared_name = std::get_if<std::string>(&given)) {
      const auto shared = shared_value_set(*shared_name);
      if (!shared) return failure("`" + name + " = \"" + *shared_name + "\"` names no shared set");
      values = shared_set(*shared);
    } else {
      const auto& list = std::get<std::vector<std::string>>(given);
      values = ValueSet(list.begin(), list.end());
    }
    // Values from a shared set must also be plain and non-empty, including the build's via values.
    if (values.empty() || !all_plain(values))
      return failure("dimension `" + name + "` needs closed, plain values");
    catalog.dims.emplace(name, std::move(values));
  }
  // These two are added only when the document has not declared them, so a declared "params" or
  // "via" keeps its own values; "bool" is never added unless declared. The dereference holds
  // because shared_value_set knows both names.
  for (std::string_view builtin : {std::string_view("params"), std::string_view("via")}) {
    if (!catalog.dims.contains(builtin))
      catalog.dims.emplace(builtin, shared_set(*shared_value_set(builtin)));
  }

  // raw.ops is consumed here: its vectors are moved into the Catalog. Repeated outcomes collapse
  // into the set, while dims keep their order and repeats. Codes are copied without any check.
  for (auto& [name, op] : raw.ops) {
    if (auto problem = check_op(catalog, name, op)) return failure(std::move(*problem));
    CatalogOp checked;
    checked.features = std::move(op.features);
    checked.dims = std::move(op.dims);
    checked.codes = std::move(op.codes);
    checked.outcomes = ValueSet(op.outcomes.begin(), op.outcomes.end());
    catalog.ops.emplace(name, std::move(checked));
  }
  return catalog;
}

}  // namespace kd::telemetry
