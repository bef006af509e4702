// Bodies of the module functions, one file per family (ta_functions.cpp, ...). Each takes its
// already-bound arguments and returns a new reference, or null with an exception set.
#pragma once

#include "py/binder.hpp"

namespace kd::py {

// Indicators (ta_functions.cpp)
extern const char kTaCatalogDoc[];
extern const char kTaComputeDoc[];
PyObject* ta_catalog(Args args);
PyObject* ta_compute(Args args);

// Ratios (fa_functions.cpp)
extern const char kFaCatalogDoc[];
extern const char kFaProfilesDoc[];
extern const char kFaDetectTemplateDoc[];
PyObject* fa_catalog(Args args);
PyObject* fa_profiles(Args args);
PyObject* fa_detect_template(Args args);

// Build facts (fa_functions.cpp, since they read the ratio registry)
extern const char kBuildInfoDoc[];
PyObject* build_info(Args args);

// Financial ratios (fa_compute.cpp)
extern const char kFaComputeDoc[];
PyObject* fa_compute(Args args);

}  // namespace kd::py
