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
  // the handler treats the argument's absence as the lack of a value. The catalog shows the text
  // and the handler applies it (arg_number_or_default and its relatives below), so the value
  // stands here alone.
  std::optional<std::string_view> default_text;
  // The number a default text spells, read when the table is compiled; none for other defaults.
  std::optional<double> default_value = std::nullopt;
};

struct FunctionSpec;

// A handler reads its arguments from the args object (whose keys are all declared) and answers
// with its result or the first fault it meets. It is given its own row, whose argument records
// hold the defaults it applies.
using Handler = Result<Json> (*)(const Json& args, const FunctionSpec& row);

// One row of the function table.
struct FunctionSpec {
  std::string_view name;
  std::string_view group;  // "returns", "holdings", "risk", "fees", "construct" or "valuation"
  std::string_view describe;
  std::string_view standard;
  std::span<const ArgSpec> arguments;
  Handler handler;
};

// The rows, in catalog order.
std::span<const FunctionSpec> function_table() noexcept;

// The row whose name equals `name` byte for byte, or null.
const FunctionSpec* find_function(std::string_view name) noexcept;

// The row's catalog entry: name, group, describe, standard and a JSON Schema of its arguments.
Json function_catalog_entry(const FunctionSpec& spec);

// Checks that `args` is an object, that `name` is a function and that every key is one of its
// arguments, in that order; then runs the function's handler.
Result<Json> call_function(std::string_view name, const Json& args);

// --- defaults ------------------------------------------------------------------------------------

// The fault of asking `row` for a default of `name` that it does not declare, of `kind` ("number"
// or "text"): no input reaches it.
[[noreturn]] void throw_no_default(const FunctionSpec& row, std::string_view name, std::string_view kind);

// The default of the argument `name` of `row` whose default text is a JSON number, as the double
// that text spells (the catalog reads the same text as JSON, to the same double). An argument the
// row does not declare, or whose default is not a number, is an internal fault. Inline: with
// `name` a literal, finding it among the row's arguments costs a few comparisons.
inline double default_number(const FunctionSpec& row, std::string_view name) {
  for (const ArgSpec& arg : row.arguments) {
    if (arg.name == name && arg.default_value) return *arg.default_value;
  }
  throw_no_default(row, name, "number");
}

// arg_number_or with the row's default.
inline Result<double> arg_number_or_default(const Json& args, const FunctionSpec& row,
                                            std::string_view name) {
  const Json* value = arg_value(args, name);
  if (value == nullptr) return default_number(row, name);
  return read_number(*value, name);
}

// arg_string_or with the row's default, the characters between the quotes of its text.
Result<std::string> arg_string_or_default(const Json& args, const FunctionSpec& row, std::string_view name);

}  // namespace kd::portfolio
