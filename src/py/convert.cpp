/*
 * Moves values between Python objects and the engine. Argument readers check a type and, on a
 * mismatch, set a TypeError naming the parameter and the object's type. Builders make str,
 * bytearray and list results, and the dict setters store them under keys. Every function reports
 * failure as false or an empty Ref, with a Python exception pending. New references are owned
 * through Ref::steal and the singletons through Ref::borrow.
 */
#include "py/convert.hpp"

#include <cstring>

#include "common/huge_pages.hpp"

namespace kd::py {

// The name is only for error text, so a failure to get or decode it is cleared and "object" stands
// in, rather than replacing the error being reported.
std::string type_name(PyObject* value) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  std::string out;
  if (!name || !read_utf8(name.get(), out)) {
    PyErr_Clear();
    return "object";
  }
  return out;
}

void set_type_error(PyObject* value, const char* kind) {
  std::string tn = type_name(value);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", tn.c_str(), kind);
}

void set_argument_type_error(const char* param, PyObject* value, const char* kind) {
  std::string tn = type_name(value);
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", param, tn.c_str(),
               kind);
}

bool check_bytes_arg(const char* param, PyObject* value) {
  if (PyBytes_Check(value)) return true;
  set_argument_type_error(param, value, kPyBytes);
  return false;
}

bool check_dict_arg(const char* param, PyObject* value) {
  if (PyDict_Check(value)) return true;
  set_argument_type_error(param, value, kPyDict);
  return false;
}

// A str that cannot be encoded as UTF-8, such as one with lone surrogates, fails here with the
// codec's error pending instead of a TypeError.
bool read_str_arg(const char* param, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    set_argument_type_error(param, value, kPyString);
    return false;
  }
  return read_utf8(value, out);
}

// PyBool_Check accepts only True and False, so the ints 0 and 1 are refused.
bool read_bool_arg(const char* param, PyObject* value, bool& out) {
  if (!PyBool_Check(value)) {
    set_argument_type_error(param, value, kPyBool);
    return false;
  }
  out = value == Py_True;
  return true;
}

// A null `param` drops the "argument '...'" prefix from the message. A str is refused even though
// it is a sequence, so "ab" is never read as ['a', 'b']. On a failure partway through, `out` keeps
// the items already appended.
bool read_str_sequence(const char* param, PyObject* value, std::vector<std::string>& out) {
  auto fail = [&](PyObject* bad, const char* kind) {
    if (param != nullptr) {
      set_argument_type_error(param, bad, kind);
    } else {
      set_type_error(bad, kind);
    }
    return false;
  };
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return fail(value, "Sequence");
  Ref iter = Ref::steal(PyObject_GetIter(value));
  if (!iter) return false;
  // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check after the
  // loop tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyUnicode_Check(item.get())) return fail(item.get(), kPyString);
    std::string text;
    if (!read_utf8(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return !PyErr_Occurred();
}

bool read_utf8(PyObject* str, std::string& out) {
  std::string_view view;
  if (!read_utf8_view(str, view)) return false;
  out.assign(view);
  return true;
}

// The view points into the UTF-8 buffer cached on the str object and is valid only while that
// object lives.
bool read_utf8_view(PyObject* str, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (p == nullptr) return false;
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool read_float64_buffer(const char* data, Py_ssize_t len, Float64Column& out) {
  // A length of 24 holds three doubles; a length of 20 leaves 4 stray bytes and is refused.
  if (len % 8 != 0) {
    PyErr_SetString(PyExc_RuntimeError, "column buffer is not a whole number of float64 values");
    return false;
  }
  out = Float64Column::from_bytes(data, static_cast<std::size_t>(len));
  return true;
}

bool read_float64_buffer(PyObject* bytes, Float64Column& out) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &len) < 0) return false;
  return read_float64_buffer(data, len, out);
}

Ref to_str(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

namespace {
Ref bytearray_of(const void* data, std::size_t nbytes) {
  // The bytearray is allocated uninitialised, advised for huge pages, then filled by the copy. An
  // empty input skips both steps.
  Ref out = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(nbytes)));
  if (out && nbytes > 0) {
    char* dest = PyByteArray_AsString(out.get());
    advise_huge_pages(dest, nbytes);
    std::memcpy(dest, data, nbytes);
  }
  return out;
}
}  // namespace

Ref float64_bytearray(std::span<const double> values) {
  return bytearray_of(values.data(), values.size() * sizeof(double));
}

Ref int64_bytearray(std::span<const std::int64_t> values) {
  return bytearray_of(values.data(), values.size() * sizeof(std::int64_t));
}

// Each column becomes a (name, dtype, data) tuple. Both int64 and float64 use 8 bytes per value,
// so size × 8 is the byte count offered to `lent`. If no buffer is claimed, the values are copied
// into a new bytearray. On any failure the list built so far is released and an empty Ref is
// returned.
Ref build_columns_list(std::span<const Column> columns, const ResultBuffers* lent) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const Column& c : columns) {
    Ref name = to_str(c.name);
    if (!name) return {};
    Ref dtype = to_str(c.is_int() ? "int64" : "float64");
    if (!dtype) return {};
    const void* storage = c.is_int() ? static_cast<const void*>(std::get<1>(c.values).data())
                                     : static_cast<const void*>(std::get<0>(c.values).data());
    Ref data = lent != nullptr ? lent->claim(storage, c.size() * 8) : Ref{};
    if (!data)
      data = c.is_int() ? int64_bytearray(std::get<1>(c.values)) : float64_bytearray(std::get<0>(c.values));
    if (!data) return {};
    Ref tuple = Ref::steal(PyTuple_Pack(3, name.get(), dtype.get(), data.get()));
    if (!tuple || PyList_Append(list.get(), tuple.get()) < 0) return {};
  }
  return list;
}

Ref str_list(std::span<const std::string> texts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const std::string& t : texts) {
    Ref s = to_str(t);
    if (!s || PyList_Append(list.get(), s.get()) < 0) return {};
  }
  return list;
}

// `value` is taken by value, so a builder's empty Ref passes straight through as false and callers
// need only one check. The dict adds its own reference, and the Ref then drops this one.
bool set_object(PyObject* dict, const char* key, Ref value) {
  if (!value) return false;
  return PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool set_text(PyObject* dict, const char* key, std::string_view text) {
  return set_object(dict, key, to_str(text));
}

bool set_optional_text(PyObject* dict, const char* key, const std::optional<std::string>& text) {
  return set_object(dict, key, text ? to_str(*text) : Ref::borrow(Py_None));
}

bool set_text_list(PyObject* dict, const char* key, std::span<const std::string> texts) {
  return set_object(dict, key, str_list(texts));
}

bool set_optional_text_list(PyObject* dict, const char* key,
                            std::span<const std::optional<std::string>> texts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return false;
  for (const auto& t : texts) {
    Ref item = t ? to_str(*t) : Ref::borrow(Py_None);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return false;
  }
  return set_object(dict, key, std::move(list));
}

// Values above the signed 64-bit range still come through as positive Python ints.
bool set_uint(PyObject* dict, const char* key, std::uint64_t value) {
  return set_object(dict, key, Ref::steal(PyLong_FromUnsignedLongLong(value)));
}

bool set_bool(PyObject* dict, const char* key, bool value) {
  return set_object(dict, key, Ref::borrow(value ? Py_True : Py_False));
}

}  // namespace kd::py
