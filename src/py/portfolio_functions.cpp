// portfolio_catalog and portfolio_call: the portfolio family's module functions.
#include <chrono>
#include <string>
#include <utility>

#include "portfolio/table.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/functions.hpp"
#include "py/gil.hpp"
#include "py/telemetry_glue.hpp"

namespace kd::py {

const char kPortfolioCatalogDoc[] =
    "portfolio_catalog()\n--\n\n"
    "Danh mục hàm danh mục đầu tư, kèm lược đồ tham số, dưới dạng JSON.\n\n"
    "Returns:\n"
    "    str: a compact JSON array with one object per portfolio function, in catalog order, each\n"
    "    with the keys name, group, describe, standard and parameters (a JSON Schema of the\n"
    "    function's arguments, with their descriptions and defaults).\n";

const char kPortfolioCallDoc[] =
    "portfolio_call(name, args)\n--\n\n"
    "Chạy một hàm danh mục đầu tư theo tên, tham số và kết quả dạng JSON.\n\n"
    "Args:\n"
    "    name (str): function name, as listed by portfolio_catalog().\n"
    "    args (str): JSON text of one object of named arguments; a key holding null takes the\n"
    "        argument's default. Dates are day numbers since 1970-01-01.\n\n"
    "Returns:\n"
    "    str: the function's result as compact JSON text; numbers that are not finite are null.\n\n"
    "Raises:\n"
    "    TypeError for arguments that are not str; the package's errors (InvalidParameterError,\n"
    "    InputDataError, UnknownFunctionError) for text that is not JSON, an unknown function, an\n"
    "    argument the function does not take and the function's own checks.\n";

// Each entry comes from portfolio::function_catalog_entry, appended in function_table order, and
// the array is serialized compactly into the str handed to the interpreter.
PyObject* portfolio_catalog(Args) {
  portfolio::Json doc = portfolio::Json::array();
  for (const portfolio::FunctionSpec& spec : portfolio::function_table()) {
    doc.push_back(portfolio::function_catalog_entry(spec));
  }
  return to_str(portfolio::compact_json(doc)).release();
}

PyObject* portfolio_call(Args args) {
  // Both arguments are type-checked before either is read, name first, so when both are wrong the
  // TypeError names name.
  if (!PyUnicode_Check(args[0])) {
    set_argument_type_error("name", args[0], kPyString);
    return nullptr;
  }
  if (!PyUnicode_Check(args[1])) {
    set_argument_type_error("args", args[1], kPyString);
    return nullptr;
  }
  // name is copied into its own string, as it is used inside the unlocked section and afterwards
  // for the telemetry event.
  std::string name;
  // The argument text is read where the str keeps it (args[1] lives for the whole call); only the
  // document made from it is used once the lock is released.
  std::string_view text;
  if (!read_utf8(args[0], name) || !read_utf8_view(args[1], text)) return nullptr;

  // Parsing runs with the lock held and before timing starts, so text that is not JSON raises
  // without any telemetry event being recorded.
  Result<portfolio::Json> document = portfolio::parse_args_text(text);
  if (!document) return raise_engine_input_error(document.error());

  const auto started = std::chrono::steady_clock::now();
  // The document is disposed inside the unlocked section, right after the call, so the recorded
  // duration covers both the call and this disposal.
  Result<portfolio::Json> outcome = without_gil([&] {
    Result<portfolio::Json> result = portfolio::call_function(name, *document);
    portfolio::dispose_json(*document);
    return result;
  });

  telemetry::Event ev = telemetry::new_event("portfolio.call");
  ev = telemetry::event_feature(std::move(ev), name);
  ev.duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // The event is recorded for failures too, carrying the engine's error code, before the error is
  // raised to the caller.
  if (!outcome) ev = telemetry::event_outcome(std::move(ev), telemetry::OutcomeError{outcome.error().code});
  record_event(ev);

  if (!outcome) return raise_engine_input_error(outcome.error());
  PyObject* text_out = to_str(portfolio::compact_json(*outcome)).release();
  // The outcome is disposed only after it has been serialized into the returned str.
  portfolio::dispose_json(*outcome);
  return text_out;
}

}  // namespace kd::py
