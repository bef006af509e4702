// Raising engine errors through the package's error bridge, and the module's internal fault.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "py/pyref.hpp"

namespace kd::py {

// Calls kestova_daviv.errors._from_native(code, category, message, retryable, action) and sets
// what it returns as the pending exception. Always returns nullptr, so a body can
// `return raise_native_error(...)`.
PyObject* raise_native_error(std::string_view code, std::string_view category, std::string_view message,
                             bool retryable, std::optional<std::string_view> action);

// An engine's error record, raised with category "input", retryable False, action None.
PyObject* raise_engine_input_error(const DavivError& err);

// The module's internal-fault exception: derives from BaseException, carries the fault text.
PyObject* raise_internal_fault(const char* text);

// Runs a module function body, turning any C++ exception into a Python one: allocation failure
// becomes MemoryError, anything else the internal fault. Nothing escapes into the interpreter.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault("unknown internal fault");
  }
}

}  // namespace kd::py
