// The recording schema: which operations, features, dimensions, outcomes and error codes usage
// telemetry may count. A TOML document compiled into the module is loaded once into a `Catalog`
// when a telemetry handle opens; recording reads it without a lock afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kd::telemetry {

// Ordered by the bytes of the value; looked up without a copy.
using ValueSet = std::set<std::string, std::less<>>;

// 1 to 64 bytes, each an ASCII letter or digit or one of + - . _ (feature names, dimension
// values, outcome names).
bool is_plain(std::string_view value) noexcept;
// 1 to 32 bytes, each a lowercase ASCII letter, a digit or _ (library ids, both halves of an
// operation name).
bool is_id(std::string_view value) noexcept;
// "group.action": exactly one full stop with an id on each side.
bool is_op_name(std::string_view name) noexcept;

// Where an operation's feature names come from.
struct FeaturesNone {
  friend bool operator==(const FeaturesNone&, const FeaturesNone&) = default;
};
struct FeaturesClosed {
  ValueSet names;
  friend bool operator==(const FeaturesClosed&, const FeaturesClosed&) = default;
};
struct FeaturesRegistry {
  std::string name;  // a registry filled at run time
  friend bool operator==(const FeaturesRegistry&, const FeaturesRegistry&) = default;
};
using FeatureSource = std::variant<FeaturesNone, FeaturesClosed, FeaturesRegistry>;

struct CatalogOp {
  FeatureSource features;
  std::vector<std::string> dims;   // as the document gives them, order and repeats kept
  std::vector<std::string> codes;  // prefixes of the error codes passed through
  ValueSet outcomes;
};

struct Catalog {
  std::string lib;
  std::uint32_t version = 0;
  std::map<std::string, ValueSet, std::less<>> dims;
  std::map<std::string, CatalogOp, std::less<>> ops;

  const CatalogOp* op(std::string_view name) const;
  const ValueSet* dim(std::string_view name) const;
};

// The shared value sets a document may name for a dimension ("bool", "params", "via"), in their
// fixed order; none for any other name.
std::optional<std::span<const std::string_view>> shared_value_set(std::string_view name);

// The catalog, or a message beginning "catalog: " for the first problem of the document.
Result<Catalog, std::string> load_catalog(std::string_view text);

// This module's own schema document (src/telemetry/schema.toml).
std::string_view embedded_schema_toml() noexcept;

}  // namespace kd::telemetry
