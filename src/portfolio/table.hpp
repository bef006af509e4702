// The portfolio function table: every function the engine offers, with its declared arguments and
// its handler. The catalog, the dispatch and the key check all read these rows.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "portfolio/args.hpp"

namespace kd::portfolio {

// One declared argument of a function.
struct ArgSpec {
  std::string_view name;  // the key in the args object
  // "number", "date", "number[]", "date[]", "number[][]", "object[]", "number|number[]" or
  // "string"; a date is a day number given as a JSON number.
  std::string_view type;
  std::string_view description;
  // JSON text of the default; none for a required argument. "null" is a default like any other:
  // the handler treats the argument's absence as the lack of a value.
  std::optional<std::string_view> default_text;
};

// A handler reads its arguments from the args object (whose keys are all declared) and answers
// with its result or the first fault it meets.
using Handler = Result<Json> (*)(const Json& args);

// One row of the function table.
struct FunctionSpec {
  std::string_view name;
  std::string_view group;  // "returns", "holdings", "risk", "fees", "construct" or "valuation"
  std::string_view describe;
  std::string_view standard;
  std::span<const ArgSpec> arguments;
  Handler handler;
};

// The 38 rows, in catalog order.
std::span<const FunctionSpec> function_table() noexcept;

// The row whose name equals `name` byte for byte, or null.
const FunctionSpec* find_function(std::string_view name) noexcept;

// The row's catalog entry: name, group, describe, standard and a JSON Schema of its arguments.
Json function_catalog_entry(const FunctionSpec& spec);

// Checks that `args` is an object, that `name` is a function and that every key is one of its
// arguments, in that order; then runs the function's handler.
Result<Json> call_function(std::string_view name, const Json& args);

}  // namespace kd::portfolio
