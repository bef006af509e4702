/*
 * Runs the ratio engine over one set of inputs. It checks the profile name and any requested ids,
 * chooses which ratios to compute, and sorts the periods of the table that the frequency selects.
 * It then evaluates each ratio at each period into a flat grid of values and reasons. Each period
 * gets a fresh RatioContext whose memo lets a ratio that several others reference be evaluated
 * once per period.
 */
#include "fa/compute.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "fa/registry.hpp"

namespace kd::fa {

Result<FaResult> compute_ratios(const FaInputs& inputs, Frequency frequency, std::string_view profile_name,
                                const Profile& profile, const std::optional<std::vector<std::string>>& ids) {
  const RatioRegistry& registry = ratio_registry();
  if (registry.profiles.find(profile_name) == registry.profiles.end()) {
    return DavivError::invalid_parameter("không có hồ sơ `" + std::string(profile_name) + "`");
  }

  FaResult out;
  if (ids) {
    for (const std::string& id : *ids) {
      if (registry.ratio_index.find(id) == registry.ratio_index.end()) {
        return DavivError{std::string(codes::kUnknownRatio), "không có chỉ số `" + id + "`"};
      }
    }
    // Requested ids keep the caller's order, duplicates included, and every one is checked before
    // any evaluation starts.
    out.ids = *ids;
  } else {
    for (std::size_t i = 0; i < registry.ratios.size(); ++i) {
      if (formula_for(registry, i, inputs.template_code, profile_name) != nullptr) {
        out.ids.push_back(registry.ratios[i].id);
      }
    }
  }

  const StatementTable& source = frequency == Frequency::Year ? inputs.annual : inputs.quarterly;
  out.periods = source.periods;
  std::stable_sort(out.periods.begin(), out.periods.end());

  const std::size_t n_periods = out.periods.size();
  // Every cell starts as NaN with no reason; the loop below fills exactly one of the two.
  out.values.assign(out.ids.size() * n_periods, std::numeric_limits<double>::quiet_NaN());
  out.reasons.assign(out.ids.size() * n_periods, std::nullopt);

  for (std::size_t p = 0; p < n_periods; ++p) {
    RatioContext ctx{out.periods[p], inputs, registry, profile, profile_name, frequency, {}};
    ctx.memo.resize(registry.ratios.size());
    for (std::size_t r = 0; r < out.ids.size(); ++r) {
      const std::size_t cell = r * n_periods + p;
      const EvalResult res = eval_ratio(ctx, out.ids[r]);
      if (!res.has_value()) {
        out.reasons[cell] = reason_text(res);
      } else if (!std::isfinite(res.value)) {
        out.reasons[cell] = reason_text(EvalResult::because(Reason::ZeroDenominator));
      } else {
        out.values[cell] = res.value;
      }
    }
  }
  return out;
}

}  // namespace kd::fa
