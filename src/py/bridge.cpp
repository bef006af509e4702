#include "py/bridge.hpp"

#include "py/convert.hpp"

namespace kd::py {

namespace {

// Raises `value` the way a `raise value` statement would: an instance as it is (with the
// traceback it carries), an exception class with no value, anything else as a TypeError.
void raise_object(PyObject* value) {
  if (PyExceptionInstance_Check(value)) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    PyObject* tb = PyException_GetTraceback(value);  // new reference or null
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_Restore(type, value, tb);
  } else if (PyExceptionClass_Check(value)) {
    PyErr_SetNone(value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

}  // namespace

PyObject* raise_native_error(std::string_view code, std::string_view category, std::string_view message,
                             bool retryable, std::optional<std::string_view> action) {
  Ref module = Ref::steal(PyImport_ImportModule("kestova_daviv.errors"));
  if (!module) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), "_from_native"));
  if (!fn) return nullptr;
  Ref a_code = to_str(code);
  if (!a_code) return nullptr;
  Ref a_category = to_str(category);
  if (!a_category) return nullptr;
  Ref a_message = to_str(message);
  if (!a_message) return nullptr;
  Ref a_retryable = Ref::borrow(retryable ? Py_True : Py_False);
  Ref a_action = action ? to_str(*action) : Ref::borrow(Py_None);
  if (!a_action) return nullptr;
  Ref args = Ref::steal(
      PyTuple_Pack(5, a_code.get(), a_category.get(), a_message.get(), a_retryable.get(), a_action.get()));
  if (!args) return nullptr;
  Ref result = Ref::steal(PyObject_Call(fn.get(), args.get(), nullptr));
  if (!result) return nullptr;
  raise_object(result.get());
  return nullptr;
}

PyObject* raise_engine_input_error(const DavivError& err) {
  return raise_native_error(err.code, "input", err.message, false, std::nullopt);
}

PyObject* raise_internal_fault(const char* text) {
  // Created once, on the first fault; the interpreter lock serialises this.
  static PyObject* fault_type = nullptr;
  if (fault_type == nullptr) {
    fault_type = PyErr_NewExceptionWithDoc(
        "kestova_daviv._native.NativeFault",
        "A broken invariant inside the native module (not an input error).", PyExc_BaseException, nullptr);
    if (fault_type == nullptr) return nullptr;
  }
  PyErr_SetString(fault_type, text);
  return nullptr;
}

}  // namespace kd::py
