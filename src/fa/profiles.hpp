// Methodology profiles: the conventions under which ratios are computed (where the fourth
// quarter comes from, how many points an average takes, which day market prices are read, how
// a year is valued, how many days a year has). The profiles are compiled into the module as
// profiles.toml and loaded with the ratio registry; a caller names one per computation and may
// override its knobs.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "fa/document.hpp"

namespace kd::fa {

// The day on which market data are read for a period.
enum class Snapshot : std::uint8_t {
  period_end,       // the period's last day; the lag plays no part
  next_period_end,  // the last day of the next quarter (31 March after a year), plus the lag
};

// How `valuation_cap` values a company in annual computations.
enum class YearValuation : std::uint8_t {
  next_year_end_listed,  // close at the following year's end times charter capital / 10000
  snapshot,              // market capitalisation at the snapshot day
};

std::string_view snapshot_name(Snapshot s) noexcept;
std::string_view year_valuation_name(YearValuation v) noexcept;

struct Profile {
  std::string name;         // set from the profile's key in the document
  std::string description;  // Vietnamese; empty when the document has none
  bool q4_from_annual = false;
  std::uint64_t quarter_avg_points = 0;
  Snapshot snapshot = Snapshot::period_end;
  std::int32_t snapshot_lag_days = 0;
  YearValuation year_valuation = YearValuation::snapshot;
  double days_in_year = 0.0;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Profiles by name, in the byte order of the names.
using ProfileMap = std::map<std::string, Profile, std::less<>>;

// Decodes profiles.toml. Each profile's `name` is its key. The values are only decoded here; the
// registry loader checks them (quarter_avg_points must be 4 or 5).
TextResult<ProfileMap> decode_profile_document(std::string_view text);

// Knob name to value, in the caller's order.
using OverrideList = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The named profile (exact, case-sensitive name) with the overrides applied. Errors carry
// DAVIV_INVALID_PARAMETER: no such profile, no such knob (`name` and `description` are not
// knobs), a knob value that does not decode.
Result<Profile> resolve_profile(const ProfileMap& profiles, std::string_view name,
                                const OverrideList& overrides);
// The same over the profiles of the process's ratio registry (built on first use).
Result<Profile> resolve_profile(std::string_view name, const OverrideList& overrides);

// The profile as the JSON object callers see: eight keys in declared order, enumerations by
// member name, a days_in_year that is not finite as null.
nlohmann::ordered_json profile_view(const Profile& profile);
nlohmann::ordered_json profile_view_map(std::string_view name, std::string_view description,
                                        bool q4_from_annual, std::uint64_t quarter_avg_points,
                                        std::string_view snapshot, std::int32_t snapshot_lag_days,
                                        std::string_view year_valuation, double days_in_year);

}  // namespace kd::fa
