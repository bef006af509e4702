// Conversions shared by every module function: host arguments to engine inputs, engine results
// to new host objects. Each function returns a null Ref / false with the host's error set on
// failure; none of them throws except std::bad_alloc from C++ containers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/column.hpp"
#include "common/result_column.hpp"
#include "py/pyref.hpp"
#include "py/result_buffers.hpp"

namespace kd::py {

// The kind names the host's type checks print: "'int' object cannot be converted to 'PyDict'".
inline constexpr const char* kPyBytes = "PyBytes";
inline constexpr const char* kPyDict = "PyDict";
inline constexpr const char* kPyString = "PyString";
inline constexpr const char* kPyBool = "PyBool";

// TypeError "argument '{param}': '{type}' object cannot be converted to '{kind}'".
void set_argument_type_error(const char* param, PyObject* value, const char* kind);
// TypeError "'{type}' object cannot be converted to '{kind}'" (values inside a dict argument).
void set_type_error(PyObject* value, const char* kind);

// The value's type name as the host prints it ("int", "bytearray").
std::string type_name(PyObject* value);

// Typed argument checks; on a wrong type they set the argument TypeError and return false.
bool check_bytes_arg(const char* param, PyObject* value);
bool check_dict_arg(const char* param, PyObject* value);
bool read_str_arg(const char* param, PyObject* value, std::string& out);
bool read_bool_arg(const char* param, PyObject* value, bool& out);

// Reads a sequence of str whole. A single str (a sequence of characters, never meant as a list
// of ids), a value that is no sequence and an element that is no str are TypeErrors, prefixed with
// "argument '{param}': " when `param` is given (an argument) and bare when it is null (a value
// inside a dict argument).
bool read_str_sequence(const char* param, PyObject* value, std::vector<std::string>& out);

// Reads a str (any subclass) as UTF-8. Sets the host's error on failure (e.g. lone surrogates).
bool read_utf8(PyObject* str, std::string& out);
// The same, as a view of the UTF-8 form the str itself keeps: valid while the str lives, for a
// text too long to copy.
bool read_utf8_view(PyObject* str, std::string_view& out);

// Reads a bytes object (already known to be one) as float64 values; RuntimeError
// "column buffer is not a whole number of float64 values" when its length is not a multiple of 8.
// The column views the bytes in place when they are 8-aligned: the caller keeps `bytes` alive.
bool read_float64_buffer(PyObject* bytes, Float64Column& out);
// Same, from raw storage; the part the C++ tests reach lives in Float64Column::from_bytes.
bool read_float64_buffer(const char* data, Py_ssize_t len, Float64Column& out);

Ref to_str(std::string_view text);
Ref float64_bytearray(std::span<const double> values);
Ref int64_bytearray(std::span<const std::int64_t> values);
// [(name, "float64" | "int64", bytearray), ...] in column order. A column whose storage was lent
// by `lent` is handed over as that bytearray; any other is copied into a new one.
Ref build_columns_list(std::span<const Column> columns, const ResultBuffers* lent = nullptr);
Ref str_list(std::span<const std::string> texts);

// Dict setters: one key at a time, in the order the result's shape gives.
bool set_text(PyObject* dict, const char* key, std::string_view text);
bool set_optional_text(PyObject* dict, const char* key, const std::optional<std::string>& text);
bool set_text_list(PyObject* dict, const char* key, std::span<const std::string> texts);
bool set_optional_text_list(PyObject* dict, const char* key,
                            std::span<const std::optional<std::string>> texts);
bool set_object(PyObject* dict, const char* key, Ref value);
bool set_uint(PyObject* dict, const char* key, std::uint64_t value);
bool set_bool(PyObject* dict, const char* key, bool value);

}  // namespace kd::py
