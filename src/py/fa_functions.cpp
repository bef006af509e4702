// fa_catalog, fa_profiles and fa_detect_template (the ratio family's descriptive functions) and
// build_info. All run with the interpreter lock held and record no usage event; the catalog,
// the profiles and build_info build the ratio registry on their first use.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_settings.hpp"
#include "fa/catalog.hpp"
#include "fa/profiles.hpp"
#include "fa/registry.hpp"
#include "py/bridge.hpp"
#include "py/convert.hpp"
#include "py/functions.hpp"

namespace kd::py {

// The "--" line separates the signature the host introspects from the help text, as in the other
// docstrings.
const char kFaCatalogDoc[] =
    "fa_catalog()\n--\n\n"
    "Danh mục chỉ số tài chính dưới dạng JSON.\n\n"
    "Returns:\n"
    "    str: a compact JSON array with one object per ratio, in registry order, each with the keys\n"
    "    id, name_vi, name_en, describe, sign, unit, category, templates, status, formula,\n"
    "    by_template, by_profile and note.\n";

const char kFaProfilesDoc[] =
    "fa_profiles()\n--\n\n"
    "Các hồ sơ phương pháp và phiên bản registry dưới dạng JSON.\n\n"
    "Returns:\n"
    "    str: a compact JSON object {\"registry_version\": ..., \"profiles\": {name: view, ...}} with\n"
    "    the profiles in ascending name order; each view lists name, description, q4_from_annual,\n"
    "    quarter_avg_points, snapshot, snapshot_lag_days, year_valuation and days_in_year.\n";

const char kFaDetectTemplateDoc[] =
    "fa_detect_template(items)\n--\n\n"
    "Nhận diện mẫu báo cáo tài chính từ các mã chỉ tiêu có mặt.\n\n"
    "Args:\n"
    "    items (Sequence[str]): statement item ids (IS_..., BS_..., CF_..., NT_...) in any object\n"
    "        PySequence_Check accepts (a list, a tuple, a numpy array of str), each a str; order\n"
    "        and repetitions do not matter, ids are compared exactly.\n\n"
    "Returns:\n"
    "    str: \"TCTD\" (credit institution), \"DNPNT\" (insurer), \"CTCK\" (securities company) or\n"
    "    \"DN\" (any other company, also for no ids).\n\n"
    "Raises:\n"
    "    TypeError: items is a str or an object PySequence_Check refuses (a dict, a set, a dict\n"
    "        view, a generator), or one of its items is not a str.\n";

const char kBuildInfoDoc[] =
    "build_info()\n--\n\n"
    "Thông tin về bản dựng này.\n\n"
    "Returns:\n"
    "    dict: version, ta_methods (number of indicators), fa_ratios (number of ratios in the\n"
    "    registry), fa_registry (registry version), risk_measures and portfolio_functions.\n";

namespace {

// The table sizes build_info reports; fixed facts of this build, not counted from the tables.
constexpr std::uint64_t kTaMethods = 58;
// Like kTaMethods, these are fixed numbers. build_info reports them as they are, while fa_ratios
// is counted from the registry.
constexpr std::uint64_t kRiskMeasures = 33;
constexpr std::uint64_t kPortfolioFunctions = 38;

// The statement template that a set of item ids belongs to; the first rule that holds decides.
std::string_view detect_template(const std::vector<std::string>& items) {
  // Each test is a linear search with exact string comparison, so order and repetitions among the
  // items do not matter.
  auto has = [&](std::string_view id) { return std::find(items.begin(), items.end(), id) != items.end(); };
  auto has_any = [&](std::initializer_list<std::string_view> ids) {
    return std::any_of(ids.begin(), ids.end(), has);
  };
  // A credit institution needs both ids. One alone falls through: IS_NET_INTEREST_INCOME with
  // BS_FVTPL_FINANCIAL_ASSETS gives "CTCK".
  if (has("IS_NET_INTEREST_INCOME") && has("BS_LOANS_TO_CUSTOMERS_GROSS")) return "TCTD";
  // Insurance is tested before securities, so a set holding both IS_INSURANCE_PREMIUM and a
  // brokerage id gives "DNPNT".
  if (has_any({"IS_INSURANCE_PREMIUM", "IS_NET_INSURANCE_PREMIUM", "BS_INSURANCE_RESERVES"})) return "DNPNT";
  if (has_any({"IS_REVENUE_FROM_BROKERAGE_SERVICES", "BS_FVTPL_FINANCIAL_ASSETS"})) return "CTCK";
  // No rule holding, including for an empty list, gives "DN".
  return "DN";
}

}  // namespace

// A failed to_str returns a null Ref with the error set, and release() passes that null on.
PyObject* fa_catalog(Args) { return to_str(fa::ratio_catalog_json()).release(); }

PyObject* fa_profiles(Args) {
  const fa::RatioRegistry& registry = fa::ratio_registry();
  nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the profiles appear in the order registry.profiles
  // iterates.
  for (const auto& [name, profile] : registry.profiles) profiles[name] = fa::profile_view(profile);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["registry_version"] = registry.version;
  doc["profiles"] = std::move(profiles);
  return to_str(doc.dump()).release();
}

PyObject* fa_detect_template(Args args) {
  std::vector<std::string> items;
  // A single str is refused here as a TypeError rather than read as a list of characters.
  if (!read_str_sequence("items", args[0], items)) return nullptr;
  // The view points into a string literal, so it outlives the call.
  return to_str(detect_template(items)).release();
}

PyObject* build_info(Args) {
  const fa::RatioRegistry& registry = fa::ratio_registry();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // The chain stops at the first failing setter, and the Ref frees the partly built dict.
  if (!set_text(dict.get(), "version", build::kVersion) || !set_uint(dict.get(), "ta_methods", kTaMethods) ||
      !set_uint(dict.get(), "fa_ratios", registry.ratios.size()) ||
      !set_text(dict.get(), "fa_registry", registry.version) ||
      !set_uint(dict.get(), "risk_measures", kRiskMeasures) ||
      !set_uint(dict.get(), "portfolio_functions", kPortfolioFunctions)) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace kd::py
