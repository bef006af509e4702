// The _native extension module: its definition, its function table and its body.
//
// Every module function is one row of kFunctions. The row order is the order in which the body
// adds the functions and the order of their names in __all__.
#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include "common/build_settings.hpp"
#include "py/binder.hpp"
#include "py/bridge.hpp"
#include "py/functions.hpp"
#include "py/telemetry_glue.hpp"

namespace kd::py {
namespace {

constexpr const char* kNoParams[] = {nullptr};
constexpr const char* kTaComputeParams[] = {"name", "inputs", "params"};
constexpr const char* kFaComputeParams[] = {"template",  "annual",  "quarterly", "market_data",
                                            "frequency", "profile", "overrides", "ids"};
constexpr const char* kFaDetectTemplateParams[] = {"items"};
constexpr const char* kRiskComputeParams[] = {"name", "returns", "benchmark", "options"};
constexpr const char* kRiskReturnsParams[] = {"prices"};
constexpr const char* kRiskCompoundGroupsParams[] = {"returns", "groups"};
constexpr const char* kRiskDrawdownsParams[] = {"returns"};
constexpr const char* kRiskAmihudParams[] = {"returns", "value", "scale", "window", "min_obs"};
constexpr const char* kPortfolioCallParams[] = {"name", "args"};
constexpr const char* kTelemetryConsentAnswerParams[] = {"granted"};
constexpr const char* kTelemetrySetContextParams[] = {"key", "value"};

constexpr std::span<const char* const> no_params() { return {kNoParams, 0}; }

constexpr FunctionRecord kFunctions[] = {
    {"ta_catalog", kTaCatalogDoc, no_params(), 0, &ta_catalog},
    {"ta_compute", kTaComputeDoc, kTaComputeParams, 3, &ta_compute},
    {"fa_catalog", kFaCatalogDoc, no_params(), 0, &fa_catalog},
    {"fa_profiles", kFaProfilesDoc, no_params(), 0, &fa_profiles},
    {"fa_compute", kFaComputeDoc, kFaComputeParams, 7, &fa_compute},
    {"fa_detect_template", kFaDetectTemplateDoc, kFaDetectTemplateParams, 1, &fa_detect_template},
    {"risk_catalog", kRiskCatalogDoc, no_params(), 0, &risk_catalog},
    {"risk_compute", kRiskComputeDoc, kRiskComputeParams, 4, &risk_compute},
    {"risk_returns", kRiskReturnsDoc, kRiskReturnsParams, 1, &risk_returns},
    {"risk_compound_groups", kRiskCompoundGroupsDoc, kRiskCompoundGroupsParams, 2, &risk_compound_groups},
    {"risk_drawdowns", kRiskDrawdownsDoc, kRiskDrawdownsParams, 1, &risk_drawdowns},
    {"risk_amihud", kRiskAmihudDoc, kRiskAmihudParams, 5, &risk_amihud},
    {"portfolio_catalog", kPortfolioCatalogDoc, no_params(), 0, &portfolio_catalog},
    {"portfolio_call", kPortfolioCallDoc, kPortfolioCallParams, 2, &portfolio_call},
    {"build_info", kBuildInfoDoc, no_params(), 0, &build_info},
    {"telemetry_finish", kTelemetryFinishDoc, no_params(), 0, &telemetry_finish},
    {"telemetry_status", kTelemetryStatusDoc, no_params(), 0, &telemetry_status},
    {"telemetry_enable", kTelemetryEnableDoc, no_params(), 0, &telemetry_enable},
    {"telemetry_disable", kTelemetryDisableDoc, no_params(), 0, &telemetry_disable},
    {"telemetry_consent_needed", kTelemetryConsentNeededDoc, no_params(), 0, &telemetry_consent_needed},
    {"telemetry_consent_answer", kTelemetryConsentAnswerDoc, kTelemetryConsentAnswerParams, 1,
     &telemetry_consent_answer},
    {"telemetry_set_context", kTelemetrySetContextDoc, kTelemetrySetContextParams, 2, &telemetry_set_context},
};
static_assert(std::size(kFunctions) == 22);
constexpr std::size_t kFunctionCount = std::size(kFunctions);

// One C entry per row, so the interpreter can call each function directly.
template <std::size_t I>
PyObject* call_row(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  const FunctionRecord& fn = kFunctions[I];
  std::array<PyObject*, kMaxParams> bound;
  if (!bind_arguments(fn, args, kwargs, bound)) return nullptr;
  return guarded([&] { return fn.body(Args(bound.data(), fn.params.size())); });
}

// A row without parameters has the calling kind "no arguments": the interpreter refuses any
// argument itself, with its own texts, and calls the body with none.
template <std::size_t I>
PyObject* call_row_without_arguments(PyObject* /*self*/, PyObject* /*unused*/) {
  return guarded([] { return kFunctions[I].body(Args()); });
}

template <std::size_t I>
constexpr PyMethodDef method_def() {
  if constexpr (kFunctions[I].params.empty()) {
    return {kFunctions[I].name, &call_row_without_arguments<I>, METH_NOARGS, kFunctions[I].doc};
  } else {
    return {kFunctions[I].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&call_row<I>)),
            METH_VARARGS | METH_KEYWORDS, kFunctions[I].doc};
  }
}

template <std::size_t... I>
constexpr std::array<PyMethodDef, kFunctionCount> method_defs(std::index_sequence<I...>) {
  return {method_def<I>()...};
}

std::array<PyMethodDef, kFunctionCount> g_methods = method_defs(std::make_index_sequence<kFunctionCount>{});

int init_module(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  Ref name_ref = Ref::steal(module_name);
  Ref all = Ref::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;

  for (PyMethodDef& def : g_methods) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name));
    if (!fn) return -1;
    Ref fn_name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!fn_name) return -1;
    if (PyList_Append(all.get(), fn_name.get()) < 0) return -1;
    if (PyObject_SetAttr(module, fn_name.get(), fn.get()) < 0) return -1;
  }

  // telemetry_finish runs at interpreter exit.
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref finish = Ref::steal(PyObject_GetAttrString(module, "telemetry_finish"));
  if (!finish) return -1;
  Ref register_fn = Ref::steal(PyObject_GetAttrString(atexit.get(), "register"));
  if (!register_fn) return -1;
  Ref registered = Ref::steal(PyObject_CallFunctionObjArgs(register_fn.get(), finish.get(), nullptr));
  if (!registered) return -1;

  // Never fails the import.
  probe_runtime();

  Ref version_name = Ref::steal(PyUnicode_FromString("__version__"));
  if (!version_name || PyList_Append(all.get(), version_name.get()) < 0) return -1;
  Ref version = Ref::steal(PyUnicode_FromString(build::kVersion));
  if (!version || PyObject_SetAttr(module, version_name.get(), version.get()) < 0) return -1;
  return 0;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",       // the module's docstring is the empty text
    0,        // no per-module state
    nullptr,  // functions are added by init_module, in table order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module exists once per process: later imports get the same object, and the body never
// runs twice. Only the first interpreter that imports it may use it.
PyObject* g_module_cell = nullptr;
constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> g_interpreter_id{kNoInterpreter};

}  // namespace
}  // namespace kd::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
  using namespace kd::py;
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  std::int64_t expected = kNoInterpreter;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "kestova_daviv._native does not support sub-interpreters");
    return nullptr;
  }
  if (g_module_cell != nullptr) {
    Py_INCREF(g_module_cell);
    return g_module_cell;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (init_module(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module_cell = module;
  return module;
}
