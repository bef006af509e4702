/*
 * Serialises the ratio registry into one compact JSON array, one object per ratio, in registry
 * order. Each record's fields are copied as they stand, and its two text maps become nested
 * objects. The no-argument form passes the process's registry through the same path.
 */
#include "fa/catalog.hpp"

#include <nlohmann/json.hpp>

namespace kd::fa {

namespace {

// Map members in the byte order of their keys (the order the map already holds).
nlohmann::ordered_json text_map_object(const TextMap& map) {
  // ordered_json keeps insertion order, and a TextMap iterates in key byte order, so the members
  // come out sorted by key.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, text] : map) object[key] = text;
  return object;
}

}  // namespace

std::string ratio_catalog_json(const RatioRegistry& registry) {
  nlohmann::ordered_json catalog = nlohmann::ordered_json::array();
  for (const RatioRecord& ratio : registry.ratios) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = ratio.id;
    entry["name_vi"] = ratio.name_vi;
    entry["name_en"] = ratio.name_en;
    entry["describe"] = ratio.describe;
    entry["sign"] = ratio.sign;
    entry["unit"] = ratio.unit;
    entry["category"] = ratio.category;
    entry["templates"] = ratio.templates;
    entry["status"] = ratio.status;
    entry["formula"] = ratio.formula;
    entry["by_template"] = text_map_object(ratio.by_template);
    entry["by_profile"] = text_map_object(ratio.by_profile);
    entry["note"] = ratio.note;
    catalog.push_back(std::move(entry));
  }
  // dump() with no indent gives the compact one-line form.
  return catalog.dump();
}

std::string ratio_catalog_json() { return ratio_catalog_json(ratio_registry()); }

}  // namespace kd::fa
