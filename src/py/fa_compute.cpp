// fa_compute: ratios of one company. Reads the statement and market dictionaries into the ratio
// engine's inputs, runs the engine with the interpreter lock released and builds the result.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fa/compute.hpp"
#include "fa/inputs.hpp"
#include "fa/periods.hpp"
#include "fa/profiles.hpp"
#include "fa/registry.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/fa_event.hpp"
#include "py/functions.hpp"
#include "py/gil.hpp"
#include "py/telemetry_glue.hpp"

namespace kd::py {

// Text before "--" is the call signature the host reads for introspection, and the blank line
// after it separates that from the help text. Keep it in step with the argument order fa_compute
// reads through args[0] to args[7].
const char kFaComputeDoc[] =
    "fa_compute(template, annual, quarterly, market_data, frequency, profile, overrides, ids=None)\n--\n\n"
    "Tính các chỉ số tài chính của một doanh nghiệp niêm yết.\n\n"
    "Args:\n"
    "    template (str): statement template: DN, TCTD, CTCK, DNPNT or an alias (regular, generic,\n"
    "        bank, banking, securities, insurance), any letter case, blanks around ignored.\n"
    "    annual (dict): annual statements: {\"periods\": [labels], \"items\": {item id: bytes}},\n"
    "        one little-endian float64 per period in each column; both keys optional.\n"
    "    quarterly (dict): quarterly statements, same shape; labels such as \"2023-Q4\".\n"
    "    market_data (dict | None): {\"days\": bytes, \"close\": bytes, \"shares\": bytes,\n"
    "        \"as_of\": int}: float64 day numbers since 1970-01-01, closing prices, shares outstanding.\n"
    "    frequency (str): \"year\" or \"quarter\".\n"
    "    profile (str): methodology profile name (\"vn\", \"cfa\").\n"
    "    overrides (dict[str, bool | int | float | str]): profile knobs to override.\n"
    "    ids (Sequence[str] | None): ratio ids in the wanted order; None for every ratio that applies\n"
    "        to the template.\n\n"
    "Returns:\n"
    "    dict with periods (list[str], ascending), ids (list[str]), values (bytearray of float64,\n"
    "    ratio-major), reasons (list[str | None], one per value), profile (JSON text of the\n"
    "    effective profile) and registry_version (str).\n\n"
    "Raises:\n"
    "    TypeError, OverflowError, RuntimeError for arguments that cannot be read; the package's\n"
    "    errors (InvalidParameterError, UnknownRatioError, InputDataError) for bad templates,\n"
    "    frequencies, ids, profiles, overrides and statements.\n";

namespace {

// The dictionary's own lookup of a str key: the value borrowed, null when absent; `failed` tells an
// error raised by the lookup from an absent key.
PyObject* dict_lookup(PyObject* dict, const char* key, bool& failed) {
  // Reset first: read_statement and read_market_data reuse one `failed` flag across several
  // lookups.
  failed = false;
  // Creating the key object can fail, for example on memory. That counts as a lookup error, so the
  // caller stops rather than treating the key as absent.
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) {
    failed = true;
    return nullptr;
  }
  // The result is borrowed: it stays valid only while the dict keeps it. Unlike PyDict_GetItem,
  // errors raised while hashing or comparing are left set, not swallowed.
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  // Null with no error pending is the absent case; the caller then uses its default.
  if (v == nullptr && PyErr_Occurred()) failed = true;
  return v;
}

// The column may view the bytes object's storage in place. Copying into an owned vector makes the
// engine's inputs depend on no host object once the lock is released.
bool copy_float64(PyObject* bytes, std::vector<double>& out) {
  Float64Column col;
  if (!read_float64_buffer(bytes, col)) return false;
  out.assign(col.values().begin(), col.values().end());
  return true;
}

// Labels in the caller's order; the first that is no period raises RuntimeError naming it.
bool parse_period_labels(const std::vector<std::string>& labels, std::vector<fa::PeriodKey>& out) {
  out.reserve(labels.size());
  for (const std::string& label : labels) {
    // An empty result means the label is no period. Labels keep the caller's order; sorting is
    // left to the engine.
    auto key = fa::parse_period(label);
    if (!key) {
      // Built from the sized text: a label may hold a NUL character.
      Ref message = to_str("kỳ không hợp lệ `" + label + "`");
      // If to_str fails, it has already set its own error, so false is correct either way.
      if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
      return false;
    }
    out.push_back(*key);
  }
  return true;
}

// Turns the engine's period keys back into labels for the result's "periods" list.
std::vector<std::string> format_periods(const std::vector<fa::PeriodKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(fa::period_text(k));
  return out;
}

bool read_statement(PyObject* dict, fa::StatementTable& out) {
  bool failed = false;
  std::vector<std::string> labels;
  // A null param gives bare TypeErrors, as for any value inside a dict argument. An absent
  // "periods" leaves `labels` empty.
  if (PyObject* periods = dict_lookup(dict, "periods", failed)) {
    if (!read_str_sequence(nullptr, periods, labels)) return false;
  } else if (failed) {
    return false;
  }
  std::vector<fa::PeriodKey> keys;
  // An empty label list is valid here; the engine decides whether it fits the columns.
  if (!parse_period_labels(labels, keys)) return false;

  fa::ItemColumns columns;
  if (PyObject* items = dict_lookup(dict, "items", failed)) {
    // Any dict subclass passes PyDict_Check; other mappings are a TypeError.
    if (!PyDict_Check(items)) {
      set_type_error(items, kPyDict);
      return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(items, &pos, &key, &value)) {
      // The value is tested before the key.
      if (!PyBytes_Check(value)) {
        // Only bytes passes; bytearray and memoryview are refused. Because the value is tested
        // first, a pair with both wrong reports the value.
        set_type_error(value, kPyBytes);
        return false;
      }
      if (!PyUnicode_Check(key)) {
        set_type_error(key, kPyString);
        return false;
      }
      std::string id;
      // A key that cannot be encoded, such as one with a lone surrogate, fails here.
      if (!read_utf8(key, id)) return false;
      std::vector<double> column;
      if (!copy_float64(value, column)) return false;
      // Should two keys give the same UTF-8 text, the later one in iteration order wins.
      columns.insert_or_assign(std::move(id), std::move(column));
    }
  } else if (failed) {
    return false;
  }

  // All checks between the period keys and the item columns are left to build_statement_table.
  auto table = fa::build_statement_table(std::move(keys), std::move(columns));
  if (!table) {
    // Turns the engine's input error into the host exception.
    raise_engine_input_error(table.error());
    return false;
  }
  out = std::move(table).value();
  return true;
}

// Absent gives an empty column; present must be bytes (None included).
bool read_float64_field(PyObject* dict, const char* key, std::vector<double>& out) {
  bool failed = false;
  PyObject* value = dict_lookup(dict, key, failed);
  // An absent key returns true and leaves `out` empty; a failed lookup returns false.
  if (value == nullptr) return !failed;
  // None is present, not absent, so it is a TypeError here.
  if (!PyBytes_Check(value)) {
    set_type_error(value, kPyBytes);
    return false;
  }
  return copy_float64(value, out);
}

// Truncated toward zero into the signed 32-bit range; NaN is day 0.
std::int32_t day_number(double v) {
  // Examples: 19723.9 gives 19723, -1.5 gives -1, 3e9 and +inf give INT32_MAX, -inf gives
  // INT32_MIN.
  if (std::isnan(v)) return 0;
  // The clamps run before the cast because converting an out-of-range double to int32 is undefined
  // behaviour.
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

bool read_as_of(PyObject* value, std::optional<std::int32_t>& out) {
  // PyNumber_Index accepts int and objects with __index__. A float or None raises TypeError, so
  // None is an error for "as_of", not a way to leave it out.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  // This raises OverflowError itself for values beyond 64 bits.
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is also a valid value, so only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) return false;
  // The int32 range is checked explicitly: 2**31 gives "too large", -2**31 - 1 gives "too small".
  if (v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  if (v < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool read_market_data(PyObject* dict, fa::MarketData& out) {
  std::vector<double> raw_days;
  // Fields are read in the order days, as_of, close, shares, so a bad "days" is reported before a
  // bad "as_of".
  if (!read_float64_field(dict, "days", raw_days)) return false;
  std::vector<std::int32_t> days;
  days.reserve(raw_days.size());
  // Every day goes through day_number, so fractional days are truncated without an error.
  for (double d : raw_days) days.push_back(day_number(d));

  std::optional<std::int32_t> as_of;
  bool failed = false;
  if (PyObject* v = dict_lookup(dict, "as_of", failed)) {
    if (!read_as_of(v, as_of)) return false;
  } else if (failed) {
    return false;
  }

  std::vector<double> close;
  std::vector<double> shares;
  if (!read_float64_field(dict, "close", close)) return false;
  if (!read_float64_field(dict, "shares", shares)) return false;

  auto market = fa::build_market_data(std::move(days), std::move(close), std::move(shares), as_of);
  if (!market) {
    raise_engine_input_error(market.error());
    return false;
  }
  out = std::move(market).value();
  return true;
}

// Override values: exactly bool, then int, then float (NaN and infinities as null), then str.
bool read_overrides(PyObject* dict, fa::OverrideList& out) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // The dict's iteration order carries over into the OverrideList.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      set_type_error(key, kPyString);
      return false;
    }
    std::string name;
    if (!read_utf8(key, name)) return false;
    nlohmann::ordered_json json;
    // Bool must be tested before int: bool is an int subclass, and True would otherwise become 1.
    if (PyBool_Check(value)) {
      // Bool has only two instances, so an identity test is enough.
      json = value == Py_True;
    } else if (PyLong_Check(value)) {
      // An int beyond 64 bits raises OverflowError here.
      const long long v = PyLong_AsLongLong(value);
      if (v == -1 && PyErr_Occurred()) return false;
      json = static_cast<std::int64_t>(v);
    } else if (PyFloat_Check(value)) {
      const double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) return false;
      // JSON has no NaN or infinity, so those become null.
      json = std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
    } else if (PyUnicode_Check(value)) {
      std::string text;
      if (!read_utf8(value, text)) return false;
      json = std::move(text);
    } else {
      // Anything else, None and lists included, is a RuntimeError rather than a TypeError.
      PyErr_SetString(PyExc_RuntimeError, "giá trị nút phải là bool, int, float hoặc str");
      return false;
    }
    out.emplace_back(std::move(name), std::move(json));
  }
  return true;
}

// The one engine call of fa_compute, with the interpreter lock released unless the request is
// small; the lock is taken back also when the engine unwinds. The inputs, profile and ids are the
// caller's and stay untouched.
Result<fa::FaResult> compute_fa_without_gil(const fa::FaInputs& inputs, fa::Frequency frequency,
                                            const std::string& profile_name, const fa::Profile& profile,
                                            const std::optional<std::vector<std::string>>& ids) {
  // The engine evaluates one cell per ratio and output period; without ids, every ratio of the
  // registry counts (those that do not apply to the template cost next to nothing, so this errs
  // towards releasing).
  const std::size_t ratios = ids ? ids->size() : fa::ratio_registry().ratios.size();
  // Only the chosen table's period count enters the estimate.
  const fa::StatementTable& table = frequency == fa::Frequency::Year ? inputs.annual : inputs.quarterly;
  // Example: 40 ratios × 10 periods = 400 cells ≥ 128 releases the lock; 10 ratios × 12 periods =
  // 120 cells keeps it. work_of saturates, so a huge count still counts as long.
  const std::size_t work = work_of(work_of(ratios, table.periods.size()), kWorkPerRatioCell);
  // The lambda captures by reference. This is sound only because every input is plain C++ data
  // that needs no lock.
  return without_gil_if_long(
      work, [&] { return fa::compute_ratios(inputs, frequency, profile_name, profile, ids); });
}

PyObject* build_result(const fa::FaResult& res, const fa::Profile& profile, const std::string& version) {
  // Keys go in the order the setters run, which is the order the returned dict iterates.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // The chain stops at the first failing setter. `dict` is released by its Ref, so a partly built
  // dict is not leaked.
  if (!set_text_list(dict.get(), "periods", format_periods(res.periods)) ||
      !set_text_list(dict.get(), "ids", res.ids) ||
      !set_object(dict.get(), "values", float64_bytearray(res.values)) ||
      !set_optional_text_list(dict.get(), "reasons", res.reasons) ||
      !set_text(dict.get(), "profile", fa::profile_view(profile).dump()) ||
      !set_text(dict.get(), "registry_version", version)) {
    return nullptr;
  }
  // Ownership passes to the caller as the new reference the module function returns.
  return dict.release();
}

}  // namespace

PyObject* fa_compute(Args args) {
  std::string template_arg;
  std::string frequency_arg;
  std::string profile_arg;
  // Every argument's type is checked before any value is judged. A wrong type in a later argument
  // is therefore reported before a bad template name.
  if (!read_str_arg("template", args[0], template_arg)) return nullptr;
  if (!check_dict_arg("annual", args[1]) || !check_dict_arg("quarterly", args[2])) return nullptr;
  PyObject* market_arg = args[3];
  if (market_arg != Py_None && !check_dict_arg("market_data", market_arg)) return nullptr;
  if (!read_str_arg("frequency", args[4], frequency_arg) || !read_str_arg("profile", args[5], profile_arg) ||
      !check_dict_arg("overrides", args[6])) {
    return nullptr;
  }
  std::optional<std::vector<std::string>> ids;
  // An empty sequence still engages `ids`, so it stays distinct from None.
  if (args[7] != Py_None) {
    ids.emplace();
    if (!read_str_sequence("ids", args[7], *ids)) return nullptr;
  }

  const fa::Template code = fa::parse_template(template_arg);
  // Template::None is parse_template's answer for text it does not recognise.
  if (code == fa::Template::None) {
    return raise_engine_input_error(DavivError::invalid_parameter("template không hợp lệ `" + template_arg +
                                                                  "`; dùng dn, tctd, ctck, dnpnt"));
  }
  fa::Frequency frequency;
  // The frequency is compared exactly, with no case folding or trimming, so "Year" is refused.
  if (frequency_arg == "year") {
    frequency = fa::Frequency::Year;
  } else if (frequency_arg == "quarter") {
    frequency = fa::Frequency::Quarter;
  } else {
    return raise_engine_input_error(DavivError::invalid_parameter(
        "period phải là `year` hoặc `quarter`, không phải `" + frequency_arg + "`"));
  }

  const fa::RatioRegistry& registry = fa::ratio_registry();
  if (ids) {
    // Ids are checked in the caller's order and the first unknown one raises. Repeated ids are not
    // refused here.
    for (const std::string& id : *ids) {
      if (registry.ratio_index.find(id) == registry.ratio_index.end()) {
        return raise_engine_input_error(
            DavivError{std::string(codes::kUnknownRatio), "không có chỉ số `" + id + "`"});
      }
    }
  }

  fa::OverrideList overrides;
  // Overrides are read only after the template, frequency and ids have passed.
  if (!read_overrides(args[6], overrides)) return nullptr;
  auto profile = fa::resolve_profile(profile_arg, overrides);
  if (!profile) return raise_engine_input_error(profile.error());

  fa::FaInputs inputs;
  inputs.template_code = code;
  // Both tables are read whatever the frequency, so a bad quarterly dict fails even a yearly
  // request.
  if (!read_statement(args[1], inputs.annual) || !read_statement(args[2], inputs.quarterly)) return nullptr;
  if (market_arg != Py_None) {
    inputs.market_data.emplace();
    if (!read_market_data(market_arg, *inputs.market_data)) return nullptr;
  }

  // The timing covers only the engine call, not reading the arguments or building the result.
  const auto started = std::chrono::steady_clock::now();
  Result<fa::FaResult> outcome = compute_fa_without_gil(inputs, frequency, profile_arg, *profile, ids);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // The event is recorded for engine successes and failures alike. Argument errors return earlier
  // and record none.
  record_event(fa_compute_event(template_arg, elapsed, outcome.ok() ? nullptr : &outcome.error()));

  if (!outcome) return raise_engine_input_error(outcome.error());
  // build_result returns null with the error set if a setter fails.
  return build_result(*outcome, *profile, registry.version);
}

}  // namespace kd::py
