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

// Risk measures (risk_functions.cpp)
extern const char kRiskCatalogDoc[];
extern const char kRiskComputeDoc[];
extern const char kRiskReturnsDoc[];
extern const char kRiskCompoundGroupsDoc[];
extern const char kRiskDrawdownsDoc[];
extern const char kRiskAmihudDoc[];
PyObject* risk_catalog(Args args);
PyObject* risk_compute(Args args);
PyObject* risk_returns(Args args);
PyObject* risk_compound_groups(Args args);
PyObject* risk_drawdowns(Args args);
PyObject* risk_amihud(Args args);

// Portfolio functions (portfolio_functions.cpp)
extern const char kPortfolioCatalogDoc[];
extern const char kPortfolioCallDoc[];
PyObject* portfolio_catalog(Args args);
PyObject* portfolio_call(Args args);

}  // namespace kd::py
