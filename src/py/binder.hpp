// Binding a call's positional and keyword arguments to a function's declared parameters, with the
// host's own TypeError texts. Every parameter is positional-or-keyword; none is positional- or
// keyword-only, and no function takes extra arguments. A function without parameters is not bound
// here: it has the calling kind "no arguments", whose refusals the interpreter makes itself.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "py/pyref.hpp"

namespace kd::py {

inline constexpr std::size_t kMaxParams = 8;

// Borrowed argument values in parameter order; an optional parameter left out is None.
using Args = std::span<PyObject* const>;

struct FunctionRecord {
  const char* name;
  const char* doc;  // starts with the text signature: "name(a, b)\n--\n\n"
  std::span<const char* const> params;
  std::size_t required;  // the first `required` parameters must be given
  PyObject* (*body)(Args args);
};

// Fills `out[0..params.size())` from `args` (a tuple) and `kwargs` (a dict or null). Returns false
// with the host's TypeError set when the call does not fit the parameters.
bool bind_arguments(const FunctionRecord& fn, PyObject* args, PyObject* kwargs,
                    std::array<PyObject*, kMaxParams>& out);

}  // namespace kd::py
