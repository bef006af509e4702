// The module's telemetry: its one handle, the runtime probe, the event forwarder and the seven
// telemetry_ module functions.
#include "py/telemetry_glue.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_settings.hpp"
#include "portfolio/table.hpp"
#include "py/convert.hpp"
#include "py/functions.hpp"
#include "py/gil.hpp"
#include "risk/engine.hpp"
#include "ta/table.hpp"
#include "telemetry/catalog.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/recording.hpp"
#include "telemetry/state.hpp"
#include "telemetry/worker.hpp"

namespace kd::py {

// The text before the "--" line is in the form CPython reads as a builtin's text signature; the
// docstrings below all follow it.
const char kTelemetryFinishDoc[] =
    "telemetry_finish()\n--\n\n"
    "Ghi các số đếm sử dụng còn trong bộ nhớ vào tệp của chúng.\n\n"
    "Registered with atexit when the module is imported. While usage telemetry is on, it counts\n"
    "this session with its length (once per process once written, however often it is called: a\n"
    "call whose counts were dropped leaves it to the next) and merges the counts still in memory\n"
    "into the library's counter file; it never sends anything. Waiting for\n"
    "another process's lock on the telemetry files happens with the interpreter lock released;\n"
    "when the holders of that lock change none of the telemetry files for a few seconds (a process\n"
    "stopped while it holds it), or after 30 seconds in all, the wait ends and the counts are\n"
    "dropped.\n\n"
    "Returns:\n"
    "    None\n";

const char kTelemetryStatusDoc[] =
    "telemetry_status()\n--\n\n"
    "Trạng thái đo lường sử dụng của thư viện.\n\n"
    "Returns:\n"
    "    dict with lib (str), state (str: env_off, local_off, no_key, policy_off, sampled_out,\n"
    "    consent_unset, consent_declined, server_unavailable, pending or on), enabled (bool, True\n"
    "    only in the state on), pending (bool: counts wait in the counter file) and last_sent_at\n"
    "    (str in RFC 3339 with the offset +00:00, or None).\n";

const char kTelemetryEnableDoc[] =
    "telemetry_enable()\n--\n\n"
    "Bỏ lựa chọn tắt đo lường sử dụng trên cả máy.\n\n"
    "Removes the machine-wide opt-out marker, settles the consent question and evaluates the\n"
    "state again. Whether anything is counted still depends on the account's consent, the policy\n"
    "and the environment.\n\n"
    "Returns:\n"
    "    dict: the status, as telemetry_status() gives it.\n";

const char kTelemetryDisableDoc[] =
    "telemetry_disable()\n--\n\n"
    "Tắt đo lường sử dụng trên cả máy và bỏ các số đếm chưa gửi.\n\n"
    "Writes the machine-wide opt-out marker (for every library of the family that shares the state\n"
    "folder), settles the consent question, deletes every library's counter file and the counts in\n"
    "memory, and stops counting at once. The opt-out holds for the rest of the process even where\n"
    "the marker cannot be written; a lasting one then needs KESTOVA_TELEMETRY=0 or DO_NOT_TRACK=1.\n\n"
    "Returns:\n"
    "    dict: the status, as telemetry_status() gives it.\n";

const char kTelemetryConsentNeededDoc[] =
    "telemetry_consent_needed()\n--\n\n"
    "Câu hỏi đồng ý một lần có còn cần hỏi không.\n\n"
    "Returns:\n"
    "    bool: False when the environment already decides (an opt-out, or KESTOVA_TELEMETRY saying\n"
    "    yes) or the question was settled on this machine; True otherwise.\n";

const char kTelemetryConsentAnswerDoc[] =
    "telemetry_consent_answer(granted)\n--\n\n"
    "Ghi câu trả lời cho câu hỏi đồng ý.\n\n"
    "Args:\n"
    "    granted (bool): True takes telemetry_enable()'s road, False telemetry_disable()'s; a numpy\n"
    "        bool is taken by its truth value.\n\n"
    "Returns:\n"
    "    dict: the status, as telemetry_status() gives it.\n\n"
    "Raises:\n"
    "    TypeError for anything but a bool, integers included.\n";

const char kTelemetrySetContextDoc[] =
    "telemetry_set_context(key, value)\n--\n\n"
    "Ghi một thông tin về môi trường đang chạy.\n\n"
    "Args:\n"
    "    key (str), value (str): one of py (3.N or 3.NN), runtime (script, jupyter, ipython),\n"
    "        host (local, colab, cloud, kaggle, databricks) or lang (vi, en). Any other pair is\n"
    "        ignored without an error.\n\n"
    "Returns:\n"
    "    None\n\n"
    "Raises:\n"
    "    TypeError when key or value is not a str.\n";

namespace {

constexpr std::string_view kLibrary = "daviv";
// The small return-series functions, counted under the risk registry although they record no
// events of their own.
constexpr std::array<std::string_view, 4> kRiskSeriesFunctions = {"returns", "compound_groups", "amihud",
                                                                  "drawdowns"};

// Collects each row's name field in table order; the views borrow from the rows, so they live as
// long as the table's storage does.
template <class Table>
std::vector<std::string_view> row_names(const Table& table) {
  std::vector<std::string_view> names;
  names.reserve(std::size(table));
  for (const auto& row : table) names.push_back(row.name);
  return names;
}

// Builds the handle, then registers the feature names of three families. risk is registered twice:
// first the rows of the measure table, then the four series functions that have no row there.
std::shared_ptr<telemetry::TelemetryState> init_telemetry_library() {
  auto state =
      telemetry::new_telemetry_state(std::string(kLibrary), std::string(build::kVersion),
                                     telemetry::embedded_schema_toml(), telemetry::telemetry_environment());
  // The names come straight from the tables the catalogs and the dispatch read.
  telemetry::register_feature_names(*state, "ta", row_names(ta::INDICATOR_TABLE));
  telemetry::register_feature_names(*state, "risk", row_names(risk::measure_table()));
  telemetry::register_feature_names(*state, "risk", kRiskSeriesFunctions);
  telemetry::register_feature_names(*state, "portfolio", row_names(portfolio::function_table()));
  return state;
}

// The handle of the process. Filled once, by the first user; never destroyed, so that neither the
// worker nor the exit hook meets a handle that static destruction freed.
std::shared_ptr<telemetry::TelemetryState>* g_handle = nullptr;

// Installed as the child handler of pthread_atfork, so it runs only in a forked child, right after
// fork returns there, and passes the state to reset_after_fork.
void reset_in_forked_child() noexcept {
  if (g_handle != nullptr) telemetry::reset_after_fork(**g_handle);
}

// A function-local static, so the lambda runs once even when several threads call at once; every
// later call returns the same state, and the pthread_atfork handler is installed just that once.
telemetry::TelemetryState& telemetry_library() {
  static telemetry::TelemetryState* const state = [] {
    // Allocated with new and never deleted, so the state outlives static destruction; g_handle is
    // set before the fork handler is installed, so the handler finds it filled.
    g_handle = new std::shared_ptr<telemetry::TelemetryState>(init_telemetry_library());
    (void)::pthread_atfork(nullptr, nullptr, reset_in_forked_child);
    return g_handle->get();
  }();
  return *state;
}

// exchange(true) returns the old value, so only the first probe_runtime call that sees false
// starts the worker, even across threads.
std::atomic<bool> g_worker_started{false};

// Host errors are cleared: the probe never raises.
bool module_loaded(PyObject* sys, const char* name) {
  // sys.modules is queried through PySequence_Contains, which goes through __contains__ and, for a
  // dict, tests the keys. A failure anywhere yields -1, is cleared and reads as not loaded.
  Ref modules = Ref::steal(PyObject_GetAttrString(sys, "modules"));
  Ref key = Ref::steal(PyUnicode_FromString(name));
  const int found = modules && key ? PySequence_Contains(modules.get(), key.get()) : -1;
  if (found < 0) PyErr_Clear();
  return found == 1;
}

bool small_int_attr(PyObject* object, const char* name, long& out) {
  // On a missing attribute this returns false with the error still set; probe_context clears it.
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) return false;
  out = PyLong_AsLong(value.get());
  // PyLong_AsLong signals failure by -1 with an error set, so a real -1 without an error is still
  // accepted.
  return !(out == -1 && PyErr_Occurred());
}

void probe_context(telemetry::TelemetryState& state) {
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  // Without sys nothing is recorded, not even runtime or host.
  if (!sys) {
    PyErr_Clear();
    return;
  }
  Ref version = Ref::steal(PyObject_GetAttrString(sys.get(), "version_info"));
  long major = 0;
  long minor = 0;
  // The && order reads minor only once major succeeded; for Python 3.12 the pair gives the text
  // "3.12".
  if (version && small_int_attr(version.get(), "major", major) &&
      small_int_attr(version.get(), "minor", minor)) {
    telemetry::set_context(state, "py", std::to_string(major) + "." + std::to_string(minor));
  } else {
    PyErr_Clear();
  }

  // The order decides: with both ipykernel and IPython loaded the runtime is jupyter.
  const char* runtime = module_loaded(sys.get(), "ipykernel") ? "jupyter"
                        : module_loaded(sys.get(), "IPython") ? "ipython"
                                                              : "script";
  telemetry::set_context(state, "runtime", runtime);

  // Set with any value, the empty one included.
  const char* host = module_loaded(sys.get(), "google.colab")               ? "colab"
                     : std::getenv("KAGGLE_KERNEL_RUN_TYPE") != nullptr     ? "kaggle"
                     : std::getenv("DATABRICKS_RUNTIME_VERSION") != nullptr ? "databricks"
                                                                            : "local";
  telemetry::set_context(state, "host", host);
}

// Builds the dict of telemetry_status; an empty Ref means a step failed, and status_of passes that
// on as a null result.
Ref status_dict(const telemetry::TelemetryStatus& status) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  const bool on = status.state == telemetry::TelemetryStateCode::On;
  // None when no send time is recorded; otherwise the time formatted as RFC 3339 text.
  Ref sent = status.last_sent_at ? to_str(format_rfc3339(*status.last_sent_at)) : Ref::borrow(Py_None);
  // The || chain stops at the first setter that fails and returns an empty Ref instead of the
  // half-filled dict.
  if (!set_text(dict.get(), "lib", status.lib) ||
      !set_text(dict.get(), "state", telemetry::state_name(status.state)) ||
      !set_bool(dict.get(), "enabled", on) || !set_bool(dict.get(), "pending", status.pending) ||
      !set_object(dict.get(), "last_sent_at", std::move(sent))) {
    return {};
  }
  return dict;
}

PyObject* status_of(telemetry::TelemetryState& state) {
  return status_dict(telemetry::status_snapshot(state)).release();
}

// A bool, or numpy's bool scalar (by its truth value; numpy is loaded when one exists). Anything
// else, integers included, is the argument's TypeError.
bool read_granted(PyObject* value, bool& out) {
  // PyBool_Check accepts only True and False, so an int such as 1 falls through to the numpy test
  // and then to the TypeError.
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  Ref name = Ref::steal(PyUnicode_FromString("numpy"));
  // PyImport_GetModule only looks in sys.modules, so numpy is never imported here; when it is
  // absent the numpy test is skipped.
  Ref numpy = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
  if (!numpy) PyErr_Clear();
  Ref numpy_bool = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "bool_")) : Ref();
  if (numpy && !numpy_bool) PyErr_Clear();
  // An IsInstance error (-1) is treated like not an instance: it falls through to the clear and
  // the TypeError.
  if (numpy_bool && PyObject_IsInstance(value, numpy_bool.get()) == 1) {
    const int truth = PyObject_IsTrue(value);
    // An error from the value's truth test is left set and becomes the function's error.
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  // Clears anything left by the numpy lookups so that the TypeError set next is the only error.
  PyErr_Clear();
  set_argument_type_error("granted", value, kPyBool);
  return false;
}

}  // namespace

// Counts the event and, when count_event returns true, flushes the counters; any exception, from
// the handle's creation on, is swallowed so the caller's computation goes on.
void record_event(const telemetry::Event& event) noexcept {
  try {
    telemetry::TelemetryState& state = telemetry_library();
    if (!telemetry::count_event(state, event)) return;
    // The flush reads and writes files (it never waits for another process's lock on them); the
    // other Python threads go on meanwhile.
    ReleaseGil unlocked;
    // unlocked is destroyed at the end of the try block, on unwinding too, so its scope covers
    // just the flush.
    telemetry::flush_counters(state);
  } catch (...) {
    // Telemetry never fails a computation.
  }
}

void probe_runtime() noexcept {
  try {
    // Creating the handle here fills g_handle, which start_worker dereferences below.
    telemetry::TelemetryState& state = telemetry_library();
    probe_context(state);
    // Started once the feature names and the context are in, so that its pass sees them.
    if (!g_worker_started.exchange(true)) (void)telemetry::start_worker(*g_handle);
  } catch (...) {
  }
  // Outside the try, so Python errors left by the probe are cleared whether or not an exception
  // was caught.
  PyErr_Clear();
}

// Each call goes to finish_session; the once-per-process rule of the docstring is left to it. The
// argument list is not read.
PyObject* telemetry_finish(Args) {
  telemetry::TelemetryState& state = telemetry_library();
  {
    // At exit too, the file work never holds the interpreter lock.
    ReleaseGil unlocked;
    telemetry::finish_session(state);
  }
  Py_RETURN_NONE;
}

PyObject* telemetry_status(Args) { return status_of(telemetry_library()); }

namespace {

// Taking the opt-out back may wait for the file lock: never with the interpreter lock held.
void enable_unlocked(telemetry::TelemetryState& state) {
  ReleaseGil unlocked;
  telemetry::enable_telemetry(state);
}

}  // namespace

// The status is read after enable_unlocked returns, once its ReleaseGil scope has ended, since
// building the dict calls the Python API.
PyObject* telemetry_enable(Args) {
  telemetry::TelemetryState& state = telemetry_library();
  enable_unlocked(state);
  return status_of(state);
}

PyObject* telemetry_disable(Args) {
  telemetry::TelemetryState& state = telemetry_library();
  // Unlike enable, disable_telemetry runs with the interpreter lock held.
  telemetry::disable_telemetry(state);
  return status_of(state);
}

PyObject* telemetry_consent_needed(Args) {
  return PyBool_FromLong(telemetry::consent_needed(telemetry_library()));
}

// The argument is read first, so a TypeError returns before the handle is touched; True and False
// then take the same paths as telemetry_enable and telemetry_disable.
PyObject* telemetry_consent_answer(Args args) {
  bool granted = false;
  if (!read_granted(args[0], granted)) return nullptr;
  telemetry::TelemetryState& state = telemetry_library();
  if (granted) {
    enable_unlocked(state);
  } else {
    telemetry::disable_telemetry(state);
  }
  return status_of(state);
}

// Types are checked key first, so set_context("host", 5) raises a TypeError naming value, and
// set_context(1, 2) one naming key. Accepted strings go to set_context unchecked here; which pairs
// count is decided there.
PyObject* telemetry_set_context(Args args) {
  if (!PyUnicode_Check(args[0])) {
    set_argument_type_error("key", args[0], kPyString);
    return nullptr;
  }
  if (!PyUnicode_Check(args[1])) {
    set_argument_type_error("value", args[1], kPyString);
    return nullptr;
  }
  std::string key;
  std::string value;
  // A text that is not UTF-8 (lone surrogates) is no accepted pair: ignored like one.
  if (read_utf8(args[0], key) && read_utf8(args[1], value)) {
    telemetry::set_context(telemetry_library(), key, value);
  } else {
    // Clears any error read_utf8 left, so the call still returns None.
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

}  // namespace kd::py
