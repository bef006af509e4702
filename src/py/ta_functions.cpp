// ta_catalog and ta_compute: the indicator family's module functions.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/functions.hpp"
#include "py/gil.hpp"
#include "py/result_buffers.hpp"
#include "py/telemetry_glue.hpp"
#include "ta/engine.hpp"

namespace kd::py {

const char kTaCatalogDoc[] =
    "ta_catalog()\n--\n\n"
    "Danh mục chỉ báo kỹ thuật dưới dạng JSON.\n\n"
    "Returns:\n    str: a compact JSON array with one object per indicator (name, group, inputs,\n"
    "    params, shape, title, standard, confidence), in catalog order.\n";

const char kTaComputeDoc[] =
    "ta_compute(name, inputs, params)\n--\n\n"
    "Tính một chỉ báo kỹ thuật.\n\n"
    "Args:\n"
    "    name (str): indicator name, as listed by ta_catalog().\n"
    "    inputs (dict[str, bytes]): input columns (open, high, low, close, volume, group) as\n"
    "        little-endian float64 bytes of equal length.\n"
    "    params (dict[str, int | float | bool | str]): parameters; absent ones take their defaults.\n\n"
    "Returns:\n"
    "    None when there are too few rows for the indicator's window, else a dict with the keys\n"
    "    shape, name, category, columns and span; columns are (name, dtype, bytearray) tuples.\n\n"
    "Raises:\n"
    "    TypeError, RuntimeError, OverflowError for arguments that cannot be read; the package's\n"
    "    errors (InvalidParameterError, InputDataError, UnknownIndicatorError) from the engine.\n";

PyObject* ta_catalog(Args) { return to_str(ta::ta_catalog_json()).release(); }

namespace {

// Converts one parameter value: exactly bool, then int, then float, then str.
bool read_param_value(PyObject* key, PyObject* value, ta::ParamValue& out) {
  if (PyBool_Check(value)) {
    out = value == Py_True;
  } else if (PyLong_Check(value)) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return false;
    out = static_cast<std::int64_t>(v);
  } else if (PyFloat_Check(value)) {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
  } else if (PyUnicode_Check(value)) {
    std::string text;
    if (!read_utf8(value, text)) return false;
    out = std::move(text);
  } else {
    PyErr_Format(PyExc_RuntimeError, "parameter `%U` must be an int, float, bool or str", key);
    return false;
  }
  return true;
}

struct InputPair {
  std::string key;
  PyObject* bytes;  // borrowed from a list of owned references kept by the caller
};

}  // namespace

PyObject* ta_compute(Args args) {
  std::string name;
  if (!read_str_arg("name", args[0], name)) return nullptr;
  if (!check_dict_arg("inputs", args[1])) return nullptr;
  if (!check_dict_arg("params", args[2])) return nullptr;

  // First pass: key and value types, in the dict's order. The bytes objects are kept alive by
  // `held` for the whole call, also while the lock is released and the dict may be changed.
  std::vector<Ref> held;
  std::vector<InputPair> pairs;
  {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(args[1], &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        set_type_error(key, kPyString);
        return nullptr;
      }
      if (!PyBytes_Check(value)) {
        set_type_error(value, kPyBytes);
        return nullptr;
      }
      std::string k;
      if (!read_utf8(key, k)) return nullptr;
      held.push_back(Ref::borrow(value));
      pairs.push_back({std::move(k), value});
    }
  }
  // Second pass: every buffer is read (and checked), also under keys that are not handed on.
  std::vector<Float64Column> columns(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!read_float64_buffer(pairs[i].bytes, columns[i])) return nullptr;
  }
  ta::TaInputs inputs;
  auto take = [&](const char* wanted, std::optional<std::span<const double>>& slot) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].key == wanted) {
        slot = columns[i].values();
        return;
      }
    }
  };
  take("open", inputs.open);
  take("high", inputs.high);
  take("low", inputs.low);
  take("close", inputs.close);
  take("volume", inputs.volume);
  take("group", inputs.group);

  ta::ParamMap params;
  {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(args[2], &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        set_type_error(key, kPyString);
        return nullptr;
      }
      std::string k;
      if (!read_utf8(key, k)) return nullptr;
      ta::ParamValue v;
      if (!read_param_value(key, value, v)) return nullptr;
      params.insert_or_assign(std::move(k), std::move(v));
    }
  }

  // A large result is written straight into the bytearrays returned (py/result_buffers.hpp). The
  // scope outlives `outcome`, so every lent block goes back to `lent` before it is released.
  ResultBuffers lent;
  const std::size_t column_bytes = columns.empty() ? 0 : columns.front().size() * sizeof(double);
  if (column_bytes >= kLendMinBytes && !lent.prepare(column_bytes, ta::buffer_count(name))) return nullptr;
  LenderScope lending(&lent);

  // The engine's work grows with the rows of the columns it is handed, at the indicator's own rate.
  std::size_t rows = 0;
  for (const auto* slot :
       {&inputs.open, &inputs.high, &inputs.low, &inputs.close, &inputs.volume, &inputs.group}) {
    if (slot->has_value()) rows = std::max(rows, (*slot)->size());
  }
  const std::size_t work = work_of(rows, ta::work_per_row(name));
  const auto started = std::chrono::steady_clock::now();
  ta::TaOutcome outcome =
      without_gil_if_long(work, [&] { return ta::compute_indicator(name, inputs, params); });

  telemetry::Event ev = telemetry::new_event("ta.compute");
  ev = telemetry::event_feature(std::move(ev), name);
  ev = telemetry::event_dim(std::move(ev), "params", params.empty() ? "default" : "custom");
  ev.duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  ev.size = inputs.close ? inputs.close->size() : 0;
  if (std::holds_alternative<ta::NoResult>(outcome)) {
    ev = telemetry::event_outcome(std::move(ev), telemetry::OutcomeNamed{"insufficient_data"});
  } else if (auto* err = std::get_if<ta::TaError>(&outcome)) {
    ev = telemetry::event_outcome(std::move(ev), telemetry::OutcomeError{err->code});
  }
  record_event(ev);

  if (std::holds_alternative<ta::NoResult>(outcome)) Py_RETURN_NONE;
  if (auto* err = std::get_if<ta::TaError>(&outcome)) return raise_engine_input_error(*err);
  const ta::TaResult& res = std::get<ta::TaResult>(outcome);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_text(dict.get(), "shape", ta::shape_name(res.shape)) || !set_text(dict.get(), "name", res.name) ||
      !set_text(dict.get(), "category", res.category) ||
      !set_object(dict.get(), "columns", build_columns_list(res.columns, &lent)) ||
      !set_object(dict.get(), "span", build_columns_list(res.span, &lent))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace kd::py
