// The strict JSON reading that every document of the local state, the service and the telemetry
// goes through: nlohmann's reader, plus a nesting limit, no repeated member names and nothing but
// white space after the value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.hpp"

namespace kd {

// Nesting limit of every JSON text the module reads: the documents of the local state, the service
// and the telemetry, and portfolio_call's argument text. At most this many arrays and objects
// stand around a value.
inline constexpr std::size_t kJsonMaxDepth = 128;

enum class JsonFault {
  Syntax,          // not one JSON value (text after it included), or not UTF-8
  TooDeep,         // more than max_depth nested arrays and objects
  RepeatedMember,  // an object names a member twice, at any depth
};

// One JSON value with white space (space, tab, line feed, carriage return) around it and nothing
// else. Objects keep their members in document order. A value at the top level has depth 0, each
// array or object around it adds one.
Result<nlohmann::ordered_json, JsonFault> parse_json_strict(std::string_view text,
                                                            std::size_t max_depth = kJsonMaxDepth);

}  // namespace kd
