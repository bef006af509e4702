// The ratio catalog: every ratio of the registry as compact JSON, in registry order, with the
// texts and formula texts as the registry document gives them.
#pragma once

#include <string>

#include "fa/registry.hpp"

namespace kd::fa {

// One object per ratio: id, name_vi, name_en, describe, sign, unit, category, templates, status,
// formula, by_template, by_profile, note. Non-ASCII text is written as UTF-8, not escaped.
std::string ratio_catalog_json(const RatioRegistry& registry);
// The same for the process's registry (built on first use).
std::string ratio_catalog_json();

}  // namespace kd::fa
