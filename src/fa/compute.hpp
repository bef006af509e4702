// The ratio engine's entry: every chosen ratio at every period of the chosen frequency, each cell a
// finite value or NaN with exactly one reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "fa/eval.hpp"
#include "fa/inputs.hpp"
#include "fa/periods.hpp"
#include "fa/profiles.hpp"

namespace kd::fa {

struct FaResult {
  std::vector<PeriodKey> periods;                   // ascending
  std::vector<std::string> ids;                     // in output order
  std::vector<double> values;                       // ratio-major: cell (r, p) at r * periods.size() + p
  std::vector<std::optional<std::string>> reasons;  // absent exactly where the value is finite
};

// Fails only on an unknown profile name (before anything else) or an id that is no ratio; every
// problem of the data becomes the reason of a cell. `profile_name` chooses the compiled formulas,
// `profile` gives the settings. Without ids, every ratio that has a formula for the template.
Result<FaResult> compute_ratios(const FaInputs& inputs, Frequency frequency, std::string_view profile_name,
                                const Profile& profile, const std::optional<std::vector<std::string>>& ids);

}  // namespace kd::fa
