// What every portfolio function shares: reading its named arguments out of the args object,
// writing doubles into its JSON result, the engine's two error constructors, month arithmetic on
// day numbers, and the reading and writing of the JSON texts that portfolio_call exchanges.
//
// Every reader returns the first fault it meets as a DavivError; the argument's name stands
// between backticks in each message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "portfolio/numeric.hpp"

namespace kd::portfolio {

// Objects keep their keys in insertion order, in the arguments and in the results.
using Json = nlohmann::ordered_json;

// Whole days since 1970-01-01; every value of the type is a valid date.
using DayNumber = std::int64_t;

DavivError invalid_parameter_error(std::string message);
DavivError input_data_error(std::string message);

// --- readers -------------------------------------------------------------------------------------

// The argument's value, or null when the key is missing or holds JSON null.
const Json* arg_value(const Json& args, std::string_view name);

// A finite JSON number: the present case of arg_number and its relatives.
Result<double> read_number(const Json& value, std::string_view name);

// A JSON array of finite numbers.
Result<std::vector<double>> read_numbers(const Json& value, std::string_view name);

Result<std::vector<double>> arg_numbers(const Json& args, std::string_view name);
Result<Matrix> arg_matrix(const Json& args, std::string_view name);
Result<double> arg_number(const Json& args, std::string_view name);
Result<double> arg_number_or(const Json& args, std::string_view name, double fallback);
Result<std::optional<double>> arg_optional_number(const Json& args, std::string_view name);

// Exactly n finite numbers; n copies of `fill` when the argument is absent.
Result<std::vector<double>> arg_numbers_of_len(const Json& args, std::string_view name, std::size_t n,
                                               double fill);

// Strictly increasing day numbers (compared after rounding).
Result<std::vector<DayNumber>> arg_dates(const Json& args, std::string_view name);

Result<std::string> arg_string_or(const Json& args, std::string_view name, std::string_view fallback);

// The raw value of `trades`, which the fund functions parse themselves.
Result<const Json*> arg_trades(const Json& args);

// A date given as a number: rounded half away from zero, saturated to 64 bits, NaN as 0.
DayNumber to_day_number(double value) noexcept;

// to - from in days as a double. The integer difference of two days far apart (saturated dates)
// would overflow; this is exact up to the double's rounding.
double days_between(DayNumber from, DayNumber to) noexcept;

// --- writers -------------------------------------------------------------------------------------

// A finite double as a JSON number; NaN and the infinities as null.
Json json_number(double value);
Json json_number_or(std::optional<double> value, Json fallback);
Json json_numbers(std::span<const double> values);
Json json_rows(const Matrix& rows);

// --- month arithmetic ----------------------------------------------------------------------------

// The same day of the month `months` calendar months later (earlier when negative), clamped to the
// target month's last day, on the proleptic Gregorian calendar. A result beyond the range of
// DayNumber saturates.
DayNumber add_months(DayNumber day, std::int64_t months) noexcept;

// --- JSON texts (json_text.cpp) -----------------------------------------------------------------

// Reads one JSON document: white space (space, tab, line feed, carriage return) only around the
// value, nesting at most kJsonMaxDepth levels. A number literal too large for a double reads as an
// infinity, so that the argument readers refuse it with their own message. A text that does not
// read gives DAVIV_INVALID_PARAMETER "tham số không phải JSON hợp lệ: {}" with the fault and where
// it stopped.
Result<Json> parse_args_text(std::string_view text);

// The two readers behind parse_args_text, apart for the tests. The complete one reads every text
// as above; the fast one gives the same document for the texts it takes and declines (nullopt)
// every text that is not JSON or holds anything the rules above treat specially (a byte order
// mark, a NUL byte, an escape in a string, a number beyond a double or a 64-bit integer, a nesting
// beyond the limit).
Result<Json> read_args_text_complete(std::string_view text);
std::optional<Json> read_args_text_fast(std::string_view text);

// The value as compact JSON text: no white space, object keys in their order, text outside ASCII
// written as it is.
std::string compact_json(const Json& value);

// Lets a value go, as its destructor would but much faster for long arrays: nlohmann's destructor
// moves every element of a container onto a stack of its own before destroying it (so that no
// nesting can exhaust the call stack); this empties the containers from the inside out first, to
// the nesting limit, and leaves the value null.
void dispose_json(Json& value) noexcept;

}  // namespace kd::portfolio
