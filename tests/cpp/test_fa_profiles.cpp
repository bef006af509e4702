// Resolving a methodology profile with knob overrides, and its JSON view.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fa/embedded_documents.hpp"
#include "fa/profiles.hpp"

namespace {

using json = nlohmann::ordered_json;
using kd::fa::OverrideList;
using kd::fa::Profile;

// Decodes the compiled-in profile document on first call. Every later call returns the same map.
const kd::fa::ProfileMap& profiles() {
  static const kd::fa::ProfileMap loaded =
      kd::fa::decode_profile_document(kd::fa::embedded_profiles_toml()).value();
  return loaded;
}

// Resolves a profile by name from the shared map, applying the overrides in order.
kd::Result<Profile> resolve(const std::string& name, const OverrideList& overrides) {
  return kd::fa::resolve_profile(profiles(), name, overrides);
}

// Expects resolution to fail with the code DAVIV_INVALID_PARAMETER and returns its message. It
// returns empty text if resolution succeeded.
std::string failure(const std::string& name, const OverrideList& overrides) {
  auto r = resolve(name, overrides);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return {};
  EXPECT_EQ(r.error().code, "DAVIV_INVALID_PARAMETER");
  return r.error().message;
}

// Profile names are exact and case sensitive. The refusal lists the known names, comma-separated,
// as cfa then vn. An unknown name is refused even when its overrides are valid. With no overrides,
// the result equals the stored profile.
TEST(ResolveProfile, NamesAreExact) {
  EXPECT_EQ(failure("VN", {}), "không có hồ sơ `VN`; có: cfa, vn");
  EXPECT_EQ(failure("", {{"snapshot", json("period_end")}}), "không có hồ sơ ``; có: cfa, vn");
  auto vn = resolve("vn", {});
  ASSERT_TRUE(vn.ok());
  EXPECT_EQ(*vn, profiles().at("vn"));
  EXPECT_EQ(vn->name, "vn");
}

// Each override replaces one knob, while name and description come from the stored profile.
// Resolution applies no range checks, so 3 points, a negative lag and 360 days are all accepted.
TEST(ResolveProfile, OverridesReplaceKnobsAndKeepTheRest) {
  auto r = resolve("vn", {{"snapshot", json("period_end")},
                          {"quarter_avg_points", json(3)},
                          {"days_in_year", json(360)},
                          {"snapshot_lag_days", json(-5)},
                          {"q4_from_annual", json(false)},
                          {"year_valuation", json("snapshot")}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->name, "vn");
  EXPECT_EQ(r->description, profiles().at("vn").description);
  EXPECT_EQ(r->snapshot, kd::fa::Snapshot::period_end);
  EXPECT_EQ(r->quarter_avg_points, 3u);  // overrides are not held to the document's 4 or 5
  EXPECT_EQ(r->days_in_year, 360.0);
  EXPECT_EQ(r->snapshot_lag_days, -5);
  EXPECT_FALSE(r->q4_from_annual);
  EXPECT_EQ(r->year_valuation, kd::fa::YearValuation::snapshot);

  // Only the snapshot changes: the lag stays, though it no longer moves any date.
  auto snap = resolve("vn", {{"snapshot", json("period_end")}});
  // vn's lag from the document, 14, is kept when only the snapshot is overridden.
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->snapshot_lag_days, 14);
  // Extreme values also pass through unchanged: the lowest int32 lag, a negative fraction of a day
  // per year, and zero averaging points.
  auto edges = resolve("cfa", {{"snapshot_lag_days", json(std::numeric_limits<std::int32_t>::min())},
                               {"days_in_year", json(-0.5)},
                               {"quarter_avg_points", json(0)}});
  ASSERT_TRUE(edges.ok()) << edges.error().message;
  EXPECT_EQ(edges->snapshot_lag_days, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(edges->days_in_year, -0.5);
  EXPECT_EQ(edges->quarter_avg_points, 0u);
}

// Every knob name is checked before any value is decoded, so the bad value 5 for snapshot is never
// reported. name and description are not knobs. Knob names are case sensitive.
TEST(ResolveProfile, UnknownKnobsAreFoundBeforeAnyValueIsDecoded) {
  EXPECT_EQ(failure("vn", {{"snapshot", json(5)}, {"foo", json(1)}}), "không có nút `foo`");
  EXPECT_EQ(failure("vn", {{"description", json("x")}}), "không có nút `description`");
  EXPECT_EQ(failure("cfa", {{"name", json("x")}}), "không có nút `name`");
  EXPECT_EQ(failure("cfa", {{"Snapshot", json("period_end")}}), "không có nút `Snapshot`");
}

// Each refusal is a fixed prefix followed by the decoder's own message. Integer knobs refuse
// floats, even 4.0, as well as booleans, null and out-of-range integers. Enum knobs are case
// sensitive. Strings are never turned into numbers or booleans.
TEST(ResolveProfile, KnobValuesThatDoNotDecode) {
  struct Case {
    const char* knob;
    json value;
    const char* reader_message;
  };
  const Case cases[] = {
      {"q4_from_annual", json(1), "invalid type: integer `1`, expected a boolean"},
      {"q4_from_annual", json("true"), "invalid type: string \"true\", expected a boolean"},
      {"quarter_avg_points", json(-1), "invalid value: integer `-1`, expected usize"},
      {"quarter_avg_points", json(true), "invalid type: boolean `true`, expected usize"},
      {"quarter_avg_points", json(4.0), "invalid type: floating point `4.0`, expected usize"},
      {"quarter_avg_points", json(nullptr), "invalid type: null, expected usize"},
      {"snapshot", json("PERIOD_END"),
       "unknown variant `PERIOD_END`, expected `period_end` or `next_period_end`"},
      {"snapshot", json(5), "invalid type: integer `5`, expected string or map"},
      {"year_valuation", json("listed"),
       "unknown variant `listed`, expected `next_year_end_listed` or `snapshot`"},
      {"year_valuation", json(false), "invalid type: boolean `false`, expected string or map"},
      {"snapshot_lag_days", json(2147483648LL), "invalid value: integer `2147483648`, expected i32"},
      {"snapshot_lag_days", json(-2147483649LL), "invalid value: integer `-2147483649`, expected i32"},
      {"snapshot_lag_days", json(1.5), "invalid type: floating point `1.5`, expected i32"},
      {"days_in_year", json(nullptr), "invalid type: null, expected f64"},
      {"days_in_year", json("365"), "invalid type: string \"365\", expected f64"},
      {"days_in_year", json(true), "invalid type: boolean `true`, expected f64"},
  };
  // Each case overrides only one knob on vn, so the message comes from that value alone.
  for (const Case& c : cases) {
    EXPECT_EQ(failure("vn", {{c.knob, c.value}}),
              std::string("giá trị nút không hợp lệ: ") + c.reader_message)
        << c.knob << " = " << c.value.dump();
  }
  // Values are read in the view's key order: q4_from_annual comes before quarter_avg_points.
  EXPECT_EQ(failure("vn", {{"quarter_avg_points", json(4.5)}, {"q4_from_annual", json(1)}}),
            "giá trị nút không hợp lệ: invalid type: integer `1`, expected a boolean");
}

// profile_view writes eight keys in a fixed order. days_in_year is always a float, so 365 is
// written as 365.0.
TEST(ProfileView, EightKeysInDeclaredOrder) {
  EXPECT_EQ(
      kd::fa::profile_view(profiles().at("cfa")).dump(),
      "{\"name\":\"cfa\",\"description\":\"Định nghĩa theo giáo trình CFA (Financial Statement Analysis), áp "
      "lên BCTC theo VAS\",\"q4_from_annual\":true,\"quarter_avg_points\":5,\"snapshot\":\"period_end\","
      "\"snapshot_lag_days\":0,\"year_valuation\":\"snapshot\",\"days_in_year\":365.0}");
  // Edits a copy, so the shared map stays as loaded. The infinite days_in_year is written as null,
  // since JSON has no infinity, and the largest uint64 is written as a full integer.
  Profile odd = profiles().at("vn");
  odd.days_in_year = std::numeric_limits<double>::infinity();
  odd.snapshot_lag_days = -7;
  odd.quarter_avg_points = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(
      kd::fa::profile_view(odd).dump(),
      "{\"name\":\"vn\",\"description\":\"Theo cách thị trường Việt Nam công bố số liệu, hiệu chỉnh bằng đối "
      "chiếu\",\"q4_from_annual\":true,\"quarter_avg_points\":18446744073709551615,\"snapshot\":"
      "\"next_period_end\",\"snapshot_lag_days\":-7,\"year_valuation\":\"next_year_end_listed\","
      "\"days_in_year\":null}");
}

}  // namespace
