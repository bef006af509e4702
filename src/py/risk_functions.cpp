// risk_catalog, risk_compute and the return-series functions: the risk family's module functions.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/functions.hpp"
#include "py/gil.hpp"
#include "py/telemetry_glue.hpp"
#include "risk/engine.hpp"

namespace kd::py {

// In each docstring the first line and the line holding -- form the signature the interpreter
// exposes as __text_signature__; the rest is the visible docstring.
const char kRiskCatalogDoc[] =
    "risk_catalog()\n--\n\n"
    "Danh mục thước đo rủi ro dưới dạng JSON.\n\n"
    "Returns:\n    str: a compact JSON array with one object per risk measure (name, benchmark, unit,\n"
    "    describe, standard), in catalog order.\n";

const char kRiskComputeDoc[] =
    "risk_compute(name, returns, benchmark, options)\n--\n\n"
    "Tính một thước đo rủi ro hoặc hiệu quả trên chuỗi lợi suất.\n\n"
    "Args:\n"
    "    name (str): measure name, as listed by risk_catalog().\n"
    "    returns (bytes): periodic returns as little-endian float64 values.\n"
    "    benchmark (bytes | None): benchmark returns of the same length, aligned by date; needed\n"
    "        by the measures whose catalog entry has benchmark true, ignored by the others.\n"
    "    options (dict): any of periods (252), rf (0), mar (0), level (0.95), downside_ddof (1),\n"
    "        limit (0.07), dimson_lags (1); absent keys take these defaults.\n\n"
    "Returns:\n"
    "    float: the measure's value (NaN or infinite where a spread is zero).\n\n"
    "Raises:\n"
    "    TypeError, OverflowError, RuntimeError for arguments that cannot be read; the package's\n"
    "    errors (UnknownIndicatorError, InvalidParameterError, InputDataError) from the engine.\n";

const char kRiskReturnsDoc[] =
    "risk_returns(prices)\n--\n\n"
    "Lợi suất giản đơn của chuỗi giá.\n\n"
    "Args:\n"
    "    prices (bytes): prices as little-endian float64 values.\n\n"
    "Returns:\n"
    "    bytearray: n - 1 float64 values p[i + 1] / p[i] - 1 (none for fewer than two prices); NaN\n"
    "    where p[i] is not finite and positive or p[i + 1] is not finite.\n\n"
    "Raises:\n"
    "    TypeError, RuntimeError for an argument that cannot be read.\n";

const char kRiskCompoundGroupsDoc[] =
    "risk_compound_groups(returns, groups)\n--\n\n"
    "Gộp lợi suất kép theo từng đoạn cùng mã nhóm.\n\n"
    "Args:\n"
    "    returns (bytes): returns as little-endian float64 values.\n"
    "    groups (bytes): group ids (for example a month number) as float64 values, one per return.\n\n"
    "Returns:\n"
    "    bytearray: one float64 value per run of consecutive equal group ids, the product of\n"
    "    1 + r over the run minus 1; a NaN id forms a run of its own.\n\n"
    "Raises:\n"
    "    TypeError, RuntimeError for arguments that cannot be read; InputDataError when the two\n"
    "    series differ in length.\n";

const char kRiskDrawdownsDoc[] =
    "risk_drawdowns(returns)\n--\n\n"
    "Chuỗi mức sụt giảm so với đỉnh của chuỗi lợi suất.\n\n"
    "Args:\n"
    "    returns (bytes): returns as little-endian float64 values.\n\n"
    "Returns:\n"
    "    bytearray: one float64 value per return, wealth / running peak - 1, with the initial\n"
    "    wealth 1 counted as a peak; NaN from the first NaN wealth on.\n\n"
    "Raises:\n"
    "    TypeError, RuntimeError for an argument that cannot be read.\n";

const char kRiskAmihudDoc[] =
    "risk_amihud(returns, value, scale, window, min_obs)\n--\n\n"
    "Độ kém thanh khoản Amihud, một giá trị hoặc chuỗi trượt.\n\n"
    "Args:\n"
    "    returns (bytes): returns as little-endian float64 values.\n"
    "    value (bytes): traded value of each session (0 for a session without trades).\n"
    "    scale (float): multiplier of |return| / traded value, greater than 0.\n"
    "    window (int | None): None for one value over the whole series, else the number of\n"
    "        sessions of a rolling window (at least 1).\n"
    "    min_obs (int): the fewest sessions with trades a value needs (at least 1).\n\n"
    "Returns:\n"
    "    bytearray: one float64 value without a window, else one per session (NaN until the\n"
    "    window is full and where it holds fewer than min_obs sessions with trades).\n\n"
    "Raises:\n"
    "    TypeError, OverflowError, RuntimeError for arguments that cannot be read;\n"
    "    InvalidParameterError, InputDataError from the computation.\n";

namespace {

// The host's conversions, with the failure re-raised under the argument's name (same class).
void name_argument_in_error(const char* param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // The pending error is fetched and normalized so its value is an exception instance whose text
  // can be taken; the traceback is dropped.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type);
  Ref v = Ref::steal(value);
  Ref trace = Ref::steal(tb);
  Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
  if (!t || !text) return;  // the pending error (from PyObject_Str) stands
  // The new error keeps the original class: an OverflowError for min_obs stays an OverflowError,
  // its message now starting with argument 'min_obs':.
  PyErr_Format(t.get(), "argument '%s': %U", param, text.get());
}

bool to_double(PyObject* value, double& out) {
  // PyFloat_AsDouble accepts any object the host can turn into a float, an int included; -1.0 is
  // also its failure value, so only a set error marks a failure.
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_uint64(PyObject* value, std::uint64_t& out) {
  // PyNumber_Index refuses floats with a TypeError, so window=2.0 fails here; a negative or too
  // large integer fails below with an OverflowError, for example min_obs=-1.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Reads the options dict into RiskOptions, in the dict's order; the first failure ends it.
// Range tests are the engine's.
bool read_risk_options(PyObject* dict, risk::RiskOptions& opt) {
  // A snapshot of the items: a conversion may run Python code that changes the dict.
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return false;
  const Py_ssize_t count = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The items list is owned by items, so the borrowed pair, key and value stay valid even if a
    // conversion changes the dict.
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    PyObject* value = PyTuple_GetItem(pair, 1);
    if (!PyUnicode_Check(key)) {
      set_type_error(key, kPyString);
      return false;
    }
    std::string k;
    if (!read_utf8(key, k)) return false;
    bool ok = false;
    // Keys that are absent keep the values opt held on entry; a dict has no duplicate keys, so
    // each option is set at most once.
    if (k == "periods")
      ok = to_double(value, opt.periods);
    else if (k == "rf")
      ok = to_double(value, opt.rf);
    else if (k == "mar")
      ok = to_double(value, opt.mar);
    else if (k == "level")
      ok = to_double(value, opt.level);
    else if (k == "limit")
      ok = to_double(value, opt.limit);
    else if (k == "downside_ddof")
      ok = to_uint64(value, opt.downside_ddof);
    else if (k == "dimson_lags")
      ok = to_uint64(value, opt.dimson_lags);
    else {
      // Any other key, a misspelled one included, is raised as the package's invalid-parameter
      // error rather than ignored.
      raise_engine_input_error(DavivError::invalid_parameter("tham số lạ `" + k + "`"));
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

// A bytes argument read as a float64 column; the column may view the bytes in place.
bool read_column_arg(const char* param, PyObject* value, Float64Column& out) {
  return check_bytes_arg(param, value) && read_float64_buffer(value, out);
}

}  // namespace

PyObject* risk_catalog(Args) {
  // ordered_json keeps keys in insertion order, so each entry reads name, benchmark, unit,
  // describe, standard; dump with no indent gives the compact text.
  auto doc = nlohmann::ordered_json::array();
  for (const risk::MeasureSpec& spec : risk::measure_table()) {
    nlohmann::ordered_json entry;
    entry["name"] = spec.name;
    entry["benchmark"] = spec.benchmark;
    entry["unit"] = spec.unit;
    entry["describe"] = spec.describe;
    entry["standard"] = spec.standard;
    doc.push_back(std::move(entry));
  }
  return to_str(doc.dump()).release();
}

PyObject* risk_compute(Args args) {
  std::string name;
  // All four arguments are type-checked, in order, before any option or buffer is converted, so a
  // wrong type is reported before a bad option value.
  if (!read_str_arg("name", args[0], name)) return nullptr;
  if (!check_bytes_arg("returns", args[1])) return nullptr;
  // None as benchmark becomes null, and Ref::borrow of null below yields an empty Ref; that empty
  // Ref is how the absent benchmark is carried.
  PyObject* benchmark_arg = args[2] == Py_None ? nullptr : args[2];
  if (benchmark_arg != nullptr && !check_bytes_arg("benchmark", benchmark_arg)) return nullptr;
  if (!check_dict_arg("options", args[3])) return nullptr;

  // The bytes objects stay referenced for the whole call, also while the lock is released.
  const Ref returns_ref = Ref::borrow(args[1]);
  const Ref benchmark_ref = Ref::borrow(benchmark_arg);

  risk::RiskOptions options;
  // Options are converted before the buffers are read, so an unknown option raises before any
  // column is read.
  if (!read_risk_options(args[3], options)) return nullptr;

  Float64Column returns;
  if (!read_float64_buffer(returns_ref.get(), returns)) return nullptr;
  Float64Column benchmark;
  std::optional<std::span<const double>> benchmark_values;
  // With no benchmark, benchmark_values stays empty and the engine receives no benchmark span.
  if (benchmark_ref) {
    if (!read_float64_buffer(benchmark_ref.get(), benchmark)) return nullptr;
    benchmark_values = benchmark.values();
  }

  // The measure's work grows with the returns, at its own rate; an unknown name costs nothing.
  const risk::MeasureSpec* spec = risk::find_measure(name);
  // find_measure is consulted only for the cost; whether the name is known is decided by
  // compute_measure.
  const std::size_t work = work_of(returns.size(), spec == nullptr ? 0 : spec->cost);
  // Timing starts after all conversions, so the recorded duration covers only the engine's
  // computation.
  const auto started = std::chrono::steady_clock::now();
  Result<double> outcome = without_gil_if_long(
      work, [&] { return risk::compute_measure(name, returns.values(), benchmark_values, options); });

  telemetry::Event ev = telemetry::new_event("risk.compute");
  ev = telemetry::event_feature(std::move(ev), name);
  ev.duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  ev.size = returns.size();
  if (!outcome) ev = telemetry::event_outcome(std::move(ev), telemetry::OutcomeError{outcome.error().code});
  // The event is recorded before an engine error is raised, so failed calls are counted with their
  // error code.
  record_event(ev);

  if (!outcome) return raise_engine_input_error(outcome.error());
  // The value is returned as is, so NaN or an infinity from a zero spread reaches the caller as a
  // float.
  return PyFloat_FromDouble(*outcome);
}

// Unlike risk_compute, the return-series functions record no telemetry and call the engine with
// the lock held. By the doc text, prices [100, 110, 99] give [0.1, -0.1].
PyObject* risk_returns(Args args) {
  Float64Column prices;
  if (!read_column_arg("prices", args[0], prices)) return nullptr;
  return float64_bytearray(risk::simple_returns(prices.values())).release();
}

PyObject* risk_compound_groups(Args args) {
  // Both types are checked before either buffer is read, and lengths are compared only after
  // reading, so a read failure is reported before a length mismatch.
  if (!check_bytes_arg("returns", args[0]) || !check_bytes_arg("groups", args[1])) return nullptr;
  Float64Column returns;
  Float64Column groups;
  if (!read_float64_buffer(args[0], returns) || !read_float64_buffer(args[1], groups)) return nullptr;
  if (returns.size() != groups.size()) {
    return raise_engine_input_error(DavivError::input_data("lợi suất và nhóm phải cùng độ dài"));
  }
  // By the doc text, returns [0.1, 0.1, -0.5] with groups [1, 1, 2] give [0.21, -0.5], as 1.1 ×
  // 1.1 − 1 = 0.21; a later group 1 after the 2 would start a new run.
  return float64_bytearray(risk::compound_groups(returns.values(), groups.values())).release();
}

PyObject* risk_drawdowns(Args args) {
  Float64Column returns;
  if (!read_column_arg("returns", args[0], returns)) return nullptr;
  // By the doc text, returns [0.1, -0.5] give wealth 1.1 then 0.55 against a peak of 1.1, hence
  // drawdowns [0, -0.5].
  return float64_bytearray(risk::drawdown_series(returns.values())).release();
}

PyObject* risk_amihud(Args args) {
  // Each scalar is converted, with any failure renamed after its argument, before either buffer is
  // read; the ranges of scale, window and min_obs are left to risk::amihud.
  if (!check_bytes_arg("returns", args[0]) || !check_bytes_arg("value", args[1])) return nullptr;
  double scale = 0.0;
  if (!to_double(args[2], scale)) {
    name_argument_in_error("scale");
    return nullptr;
  }
  std::optional<std::uint64_t> window;
  // None leaves window empty, asking for one value over the whole series; an integer, even 0, is
  // passed on for the engine to judge.
  if (args[3] != Py_None) {
    std::uint64_t w = 0;
    if (!to_uint64(args[3], w)) {
      name_argument_in_error("window");
      return nullptr;
    }
    window = w;
  }
  std::uint64_t min_obs = 0;
  if (!to_uint64(args[4], min_obs)) {
    name_argument_in_error("min_obs");
    return nullptr;
  }
  Float64Column returns;
  Float64Column value;
  // No length check is made here; both columns go to risk::amihud as read, and its errors are
  // raised as the package's errors.
  if (!read_float64_buffer(args[0], returns) || !read_float64_buffer(args[1], value)) return nullptr;
  Result<std::vector<double>> out = risk::amihud(returns.values(), value.values(), scale, window, min_obs);
  if (!out) return raise_engine_input_error(out.error());
  return float64_bytearray(*out).release();
}

}  // namespace kd::py
