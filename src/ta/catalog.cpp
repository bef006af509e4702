// The indicator catalog JSON, built from INDICATOR_TABLE and written once.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

namespace {

// Turns a declared default into JSON of the same kind: an int64 stays an integer, a double stays a
// float, and a string_view is copied into a std::string, since the JSON value has to own its text.
nlohmann::ordered_json default_json(const ParamDefault& def) {
  if (const auto* i = std::get_if<std::int64_t>(&def)) return *i;
  if (const auto* f = std::get_if<double>(&def)) return *f;  // 6.0 keeps its fraction
  return std::string(std::get<std::string_view>(def));
}

}  // namespace

// Makes one array entry per INDICATOR_TABLE row, in table order, with its params in their declared
// order. ordered_json keeps keys in insertion order, so each entry's members always come out as
// name, group, inputs, params, shape, title, standard, confidence.
std::string ta_catalog_json() {
  auto doc = nlohmann::ordered_json::array();
  for (const IndicatorSpec& row : INDICATOR_TABLE) {
    auto params = nlohmann::ordered_json::array();
    for (const ParamSpec& p : row.params) {
      nlohmann::ordered_json param;
      param["name"] = p.name;
      param["annotation"] = annotation(p.bound);
      param["default"] = default_json(p.default_value);
      param["advanced"] = p.advanced;
      params.push_back(std::move(param));
    }
    nlohmann::ordered_json entry;
    entry["name"] = row.name;
    entry["group"] = row.group;
    entry["inputs"] = row.inputs;
    entry["params"] = std::move(params);
    entry["shape"] = shape_name(row.shape);
    entry["title"] = row.title;
    entry["standard"] = row.standard;
    entry["confidence"] = row.confidence;
    doc.push_back(std::move(entry));
  }
  // dump() with no indent gives compact text.
  return doc.dump();
}

}  // namespace kd::ta
