/*
 * Binds a call's positional tuple and keyword dict to the slots of a FunctionRecord's parameters,
 * in the host's own TypeError wording. bind_arguments works in a fixed order: positionals fill the
 * leading slots, each keyword is then placed by name, every missing required parameter is reported
 * together in one error, and the optional slots still empty get None. Every slot holds a borrowed
 * reference: tuple items, dict values and None are stored without an increment.
 */
#include "py/binder.hpp"

#include <string>

#include "py/convert.hpp"

namespace kd::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the host lists missing parameters.
std::string name_list(const std::string* names, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // Worked cases: n = 1 gives "'a'"; n = 2 puts " and " before the second name, "'a' and 'b'"; n
    // = 3 puts ", " before each later name and "and " before the last, "'a', 'b', and 'c'".
    if (i > 0) out += (n > 2) ? ", " : " ";
    if (i + 1 == n && n > 1) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

void too_many_positional(const FunctionRecord& fn, Py_ssize_t given) {
  const std::size_t total = fn.params.size();
  // With required 1 of 3 parameters this reads "from 1 to 3"; with all 3 required it reads "3".
  std::string takes = (fn.required == total)
                          ? std::to_string(total)
                          : "from " + std::to_string(fn.required) + " to " + std::to_string(total);
  // One wording for every count, "takes 1 positional arguments" included: callers match on it.
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional arguments but %zd %s given", fn.name, takes.c_str(),
               given, given == 1 ? "was" : "were");
}

}  // namespace

bool bind_arguments(const FunctionRecord& fn, PyObject* args, PyObject* kwargs,
                    std::array<PyObject*, kMaxParams>& out) {
  const std::size_t total = fn.params.size();
  out.fill(nullptr);
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  // PyTuple_Size gives −1 with an error already set when `args` is not a tuple.
  if (nargs < 0) return false;
  if (static_cast<std::size_t>(nargs) > total) {
    too_many_positional(fn, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fn.name);
        return false;
      }
      // `total` stands for "no parameter matched"; the scan compares the key with each ASCII
      // parameter name in declaration order.
      std::size_t idx = total;
      for (std::size_t i = 0; i < total; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, fn.params[i]) == 0) {
          idx = i;
          break;
        }
      }
      if (idx == total) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.name, key);
        return false;
      }
      // Dict keys are unique, so a filled slot here can only come from a positional argument.
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn.name, fn.params[idx]);
        return false;
      }
      out[idx] = value;
    }
  }

  std::string missing[kMaxParams];
  std::size_t nmissing = 0;
  for (std::size_t i = 0; i < fn.required; ++i) {
    if (out[i] == nullptr) missing[nmissing++] = fn.params[i];
  }
  if (nmissing > 0) {
    std::string names = name_list(missing, nmissing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fn.name, nmissing,
                 nmissing == 1 ? "" : "s", names.c_str());
    return false;
  }
  // Py_None goes in as a borrowed reference, like every other slot.
  for (std::size_t i = fn.required; i < total; ++i) {
    if (out[i] == nullptr) out[i] = Py_None;
  }
  return true;
}

}  // namespace kd::py
