// Placeholder until the indicator engine lands; replaced by the engine's own files.
#include "ta/engine.hpp"

namespace kd::ta {
const char* shape_name(Shape s) noexcept {
  switch (s) {
    case Shape::Series: return "series";
    case Shape::Frame: return "frame";
    case Shape::Tuple: return "tuple";
    case Shape::Table: return "table";
  }
  return "series";
}
TaOutcome compute_indicator(std::string_view name, const TaInputs&, const ParamMap&) {
  return TaError{"DAVIV_UNKNOWN_INDICATOR", "không có chỉ báo `" + std::string(name) + "`"};
}
std::string ta_catalog_json() { return "[]"; }
}  // namespace kd::ta
