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

}  // namespace kd::py
