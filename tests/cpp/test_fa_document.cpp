// Typed decoding of the ratio registry and profile documents: defaults, skipped keys, refused
// kinds and the decoder's messages with their place in the text.
#include <gtest/gtest.h>

#include <string>

#include "fa/document.hpp"
#include "fa/embedded_documents.hpp"
#include "fa/profiles.hpp"

namespace {

using kd::fa::decode_profile_document;
using kd::fa::decode_ratio_document;

// A ratio table with every required key, for documents that vary one thing.
const std::string kRatio =
    "[[ratio]]\n"
    "id = \"RT_A\"\n"
    "name_vi = \"A\"\n"
    "name_en = \"A\"\n"
    "describe = \"a\"\n"
    "unit = \"times\"\n"
    "category = \"valuation\"\n"
    "templates = [\"DN\"]\n"
    "formula = \"1\"\n";

// Decodes the ratio document and expects a refusal; on an unexpected success it records the
// failure and returns an empty string, so the caller's EXPECT_EQ on the message also fails rather
// than reading error() from a success.
std::string ratio_error(const std::string& text) {
  auto decoded = decode_ratio_document(text);
  EXPECT_FALSE(decoded.ok()) << text;
  return decoded.ok() ? std::string() : decoded.error();
}

// The same as ratio_error, but for profile documents, whose decoded value is the map of profiles
// by name.
std::string profile_error(const std::string& text) {
  auto decoded = decode_profile_document(text);
  EXPECT_FALSE(decoded.ok()) << text;
  return decoded.ok() ? std::string() : decoded.error();
}

// The counts and the first and last ids of both lists show that define and ratio records keep the
// order they have in the embedded text.
TEST(RatioDocument, EmbeddedDocumentDecodesInDocumentOrder) {
  auto decoded = decode_ratio_document(kd::fa::embedded_ratios_toml());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto& doc = decoded.value();
  EXPECT_EQ(doc.meta.version, "fa_v1");
  ASSERT_EQ(doc.define.size(), 24u);
  ASSERT_EQ(doc.ratio.size(), 99u);
  EXPECT_EQ(doc.define.front().id, "np");
  EXPECT_EQ(doc.define.back().id, "beneish_dep_rate");
  EXPECT_EQ(doc.ratio.front().id, "RT_VALUE_PE");
  EXPECT_EQ(doc.ratio.back().id, "RT_SCORE_BENEISH_M");
  for (const auto& define : doc.define) {
    // The embedded registry gives only the `revenue` define a per-template formula, one entry for
    // TCTD; every other define must come out with an empty map.
    if (define.id == "revenue") {
      EXPECT_EQ(define.by_template, (kd::fa::TextMap{{"TCTD", "IS_TOTAL_OPERATING_INCOME"}}));
    } else {
      EXPECT_TRUE(define.by_template.empty()) << define.id;
    }
  }
}

// Only meta and one complete ratio are given, so every optional ratio field must come from the
// decoder's defaults and `define` must decode to an empty list.
TEST(RatioDocument, AbsentOptionalFieldsTakeTheirDefaults) {
  auto decoded = decode_ratio_document("[meta]\nversion = \"v\"\n" + kRatio);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto& doc = decoded.value();
  EXPECT_TRUE(doc.define.empty());
  ASSERT_EQ(doc.ratio.size(), 1u);
  const auto& r = doc.ratio[0];
  EXPECT_EQ(r.sign, "natural");
  EXPECT_EQ(r.status, "stable");
  EXPECT_EQ(r.note, "");
  EXPECT_TRUE(r.by_template.empty());
  EXPECT_TRUE(r.by_profile.empty());
  EXPECT_EQ(r.templates, std::vector<std::string>{"DN"});
}

TEST(RatioDocument, UnknownKeysAreSkippedWithTheirWholeValueAtEveryLevel) {
  // `ID = 7` and `Templates = 3` follow kRatio, so they land in the ratio table next to the real
  // `id` and `templates`. Keys that differ only in letter case are skipped like any other unknown
  // key, whatever their value's kind: arrays holding tables, datetimes and nested inline tables.
  const std::string text =
      "extra = [1, { a = 2 }]\n"
      "[meta]\nversion = \"v\"\nwhen = 1979-05-27T07:32:00Z\n"
      "[[define]]\nid = \"d\"\nformula = \"1\"\nID = 5\n" +
      kRatio + "ID = 7\nnested = { deep = [true] }\nTemplates = 3\n";
  auto decoded = decode_ratio_document(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value().ratio.at(0).id, "RT_A");
  EXPECT_EQ(decoded.value().define.at(0).id, "d");
}

// The appended `[ratio.by_template]` header opens a sub-table of the last `[[ratio]]` entry, so
// both formulas belong to RT_A.
TEST(RatioDocument, OtherShapesOfTheSameRecords) {
  // meta as an inline table, a ratio list as an inline array, by_template as a sub-table.
  const std::string text =
      "meta = { version = \"v\" }\n"
      "[[ratio]]\nid = \"RT_A\"\nname_vi = \"A\"\nname_en = \"A\"\ndescribe = \"a\"\nunit = \"u\"\n"
      "category = \"c\"\ntemplates = []\nformula = \"1\"\n"
      "[ratio.by_template]\nTCTD = \"2\"\nDN = \"3\"\n";
  auto decoded = decode_ratio_document(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto& r = decoded.value().ratio.at(0);
  EXPECT_TRUE(r.templates.empty());
  ASSERT_EQ(r.by_template.size(), 2u);
  // "DN" sorts before "TCTD" because 'D' < 'T', even though TCTD is written first.
  EXPECT_EQ(r.by_template.begin()->first, "DN");  // byte order, not document order
  EXPECT_EQ(decoded.value().meta.version, "v");

  auto inline_list = decode_ratio_document(
      "meta = { version = \"v\" }\nratio = [{ id = \"RT_B\", name_vi = \"B\", name_en = \"B\", describe = "
      "\"b\", "
      "unit = \"u\", category = \"c\", templates = [\"DN\"], formula = \"1\", by_profile = { vn = \"2\", cfa "
      "= \"3\" } }]\n");
  ASSERT_TRUE(inline_list.ok()) << inline_list.error();
  // "cfa" < "vn" by bytes, so cfa comes first although vn is written first in the inline table.
  EXPECT_EQ(inline_list.value().ratio.at(0).by_profile.begin()->first, "cfa");
}

TEST(RatioDocument, MissingRequiredFields) {
  EXPECT_EQ(ratio_error("[meta]\nversion = \"v\"\n"), "missing field `ratio` at line 1 column 1");
  EXPECT_EQ(ratio_error(kRatio), "missing field `meta` at line 1 column 1");
  EXPECT_EQ(ratio_error("[meta]\nother = 1\n" + kRatio), "missing field `version` at line 1 column 1");
  // A key in another letter case names no field: the ratio has no id.
  std::string upper = kRatio;
  // The first "id =" in kRatio is the ratio's own `id` line; only the two letters are swapped, so
  // the value stays and the key becomes unknown.
  upper.replace(upper.find("id ="), 2, "ID");
  EXPECT_EQ(ratio_error("[meta]\nversion = \"v\"\n" + upper), "missing field `id` at line 3 column 1");
  EXPECT_EQ(ratio_error("[meta]\nversion = \"v\"\n[[define]]\nid = \"d\"\n" + kRatio),
            "missing field `formula` at line 3 column 1");
}

TEST(RatioDocument, ValuesOfTheWrongKind) {
  const std::string meta = "[meta]\nversion = \"v\"\n";
  auto with = [&](const std::string& key, const std::string& value) {
    std::string ratio = kRatio;
    const std::size_t at = ratio.find(key + " = ");
    const std::size_t end = ratio.find('\n', at);
    ratio.replace(at, end - at, key + " = " + value);
    return meta + ratio;
  };
  EXPECT_EQ(ratio_error(with("templates", "\"DN\"")),
            "invalid type: string \"DN\", expected a sequence at line 10 column 13");
  EXPECT_EQ(ratio_error(with("id", "5")), "invalid type: integer `5`, expected a string at line 4 column 6");
  // The column points at the offending element, not at the array: `[` is at 13, `"DN"` spans 14 to
  // 17, the comma and space take 18 and 19, and `2` is at 20.
  EXPECT_EQ(ratio_error(with("templates", "[\"DN\", 2]")),
            "invalid type: integer `2`, expected a string at line 10 column 20");
  EXPECT_EQ(ratio_error(with("name_vi", "1.5")),
            "invalid type: floating point `1.5`, expected a string at line 5 column 11");
  EXPECT_EQ(ratio_error(with("name_en", "true")),
            "invalid type: boolean `true`, expected a string at line 6 column 11");
  EXPECT_EQ(ratio_error(with("unit", "[]")), "invalid type: sequence, expected a string at line 8 column 8");
  EXPECT_EQ(ratio_error(with("unit", "{}")), "invalid type: map, expected a string at line 8 column 8");
  EXPECT_EQ(ratio_error(with("unit", "1979-05-27")),
            "invalid type: datetime `1979-05-27`, expected a string at line 8 column 8");
  // The found text is shown escaped, so quotes and backslashes read unambiguously.
  EXPECT_EQ(ratio_error(with("templates", "'a\"b\\'")),
            "invalid type: string \"a\\\"b\\\\\", expected a sequence at line 10 column 13");
  EXPECT_EQ(ratio_error(with("formula", "\"1\"\nby_template = { DN = 2 }")),
            "invalid type: integer `2`, expected a string at line 12 column 22");
  EXPECT_EQ(ratio_error(with("formula", "\"1\"\nby_profile = \"cfa\"")),
            "invalid type: string \"cfa\", expected a map at line 12 column 14");
  EXPECT_EQ(ratio_error(with("formula", "\"1\"\nsign = 1")),
            "invalid type: integer `1`, expected a string at line 12 column 8");
  // Records of the wrong kind name the record they should have been.
  EXPECT_EQ(ratio_error("meta = \"v\"\n" + kRatio),
            "invalid type: string \"v\", expected struct RawMeta at line 1 column 8");
  // "define = [" is 10 characters, so the bad element is at column 11. A wrong element kind names
  // the record type expected.
  EXPECT_EQ(ratio_error("define = [1]\n" + meta + kRatio),
            "invalid type: integer `1`, expected struct RawDefine at line 1 column 11");
  EXPECT_EQ(ratio_error("ratio = [\"RT_A\"]\n" + meta),
            "invalid type: string \"RT_A\", expected struct RawRatio at line 1 column 10");
  // A single table where an array of tables is needed is refused as a map, with no record name.
  EXPECT_EQ(ratio_error("ratio = { id = \"RT_A\" }\n" + meta),
            "invalid type: map, expected a sequence at line 1 column 9");
  EXPECT_EQ(ratio_error("define = 3\n" + meta + kRatio),
            "invalid type: integer `3`, expected a sequence at line 1 column 10");
}

// ---- profiles.toml ----

// One profile table with every required key; `extra` lines are appended to it.
std::string profile_doc(const std::string& body) { return "[profile.p]\n" + body; }
const std::string kKnobs =
    "q4_from_annual = true\nquarter_avg_points = 4\nsnapshot = \"period_end\"\n"
    "year_valuation = \"snapshot\"\ndays_in_year = 365.0\n";

// Profiles decode into a map keyed by table name, ordered by bytes.
TEST(ProfileDocument, EmbeddedDocumentGivesBothProfilesByName) {
  auto decoded = decode_profile_document(kd::fa::embedded_profiles_toml());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto& profiles = decoded.value();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles.begin()->first, "cfa");  // the document lists vn first
  const kd::fa::Profile& vn = profiles.at("vn");
  EXPECT_EQ(vn.name, "vn");
  EXPECT_EQ(vn.description, "Theo cách thị trường Việt Nam công bố số liệu, hiệu chỉnh bằng đối chiếu");
  EXPECT_TRUE(vn.q4_from_annual);
  EXPECT_EQ(vn.quarter_avg_points, 4u);
  EXPECT_EQ(vn.snapshot, kd::fa::Snapshot::next_period_end);
  EXPECT_EQ(vn.snapshot_lag_days, 14);
  EXPECT_EQ(vn.year_valuation, kd::fa::YearValuation::next_year_end_listed);
  EXPECT_EQ(vn.days_in_year, 365.0);
  const kd::fa::Profile& cfa = profiles.at("cfa");
  EXPECT_EQ(cfa.description,
            "Định nghĩa theo giáo trình CFA (Financial Statement Analysis), áp lên BCTC theo VAS");
  EXPECT_EQ(cfa.quarter_avg_points, 5u);
  EXPECT_EQ(cfa.snapshot, kd::fa::Snapshot::period_end);
  EXPECT_EQ(cfa.snapshot_lag_days, 0);
  EXPECT_EQ(cfa.year_valuation, kd::fa::YearValuation::snapshot);
  // This pins the exact byte length of the embedded profile text, so any edit to it fails here
  // until the count is updated.
  EXPECT_EQ(kd::fa::embedded_profiles_toml().size(), 550u);
}

// The top-level `other` key and the profile's `unknown` key are both skipped.
TEST(ProfileDocument, OptionalKeysAndOtherShapes) {
  // No description, name or lag; a name key is replaced by the table key; an integer number of
  // days is taken as a float; an enumeration may be a table keyed by the member name.
  auto decoded = decode_profile_document(
      "other = 1\n[profile.p]\nname = \"ignored\"\nq4_from_annual = false\nquarter_avg_points = 0\n"
      "snapshot = { next_period_end = {} }\nyear_valuation = \"next_year_end_listed\"\ndays_in_year = 360\n"
      "unknown = [1, 2]\n");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const kd::fa::Profile& p = decoded.value().at("p");
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.snapshot_lag_days, 0);
  EXPECT_EQ(p.snapshot, kd::fa::Snapshot::next_period_end);
  EXPECT_EQ(p.days_in_year, 360.0);
  EXPECT_EQ(p.quarter_avg_points, 0u);  // the loader, not the decoder, holds it to 4 or 5

  // The positional form: the eight values in declared order.
  auto positional = decode_profile_document(
      "[profile]\nq = [\"n\", \"d\", true, 5, \"period_end\", -3, \"snapshot\", 1.5]\n");
  ASSERT_TRUE(positional.ok()) << positional.error();
  const kd::fa::Profile& q = positional.value().at("q");
  EXPECT_EQ(q.name, "q");
  EXPECT_EQ(q.description, "d");
  EXPECT_EQ(q.snapshot_lag_days, -3);
  EXPECT_EQ(q.days_in_year, 1.5);
}

TEST(ProfileDocument, Refusals) {
  // Without a `profile` table nothing else is checked.
  EXPECT_EQ(profile_error("[other]\na = 1\n"), "missing field `profile` at line 1 column 1");
  // Several keys missing: the first in declared order is named.
  EXPECT_EQ(profile_error(profile_doc("days_in_year = 1.0\nsnapshot = \"period_end\"\n")),
            "missing field `q4_from_annual` at line 1 column 1");
  EXPECT_EQ(
      profile_error(profile_doc("q4_from_annual = true\nquarter_avg_points = 4\nsnapshot = \"period_end\"\n"
                                "days_in_year = 1.0\n")),
      "missing field `year_valuation` at line 1 column 1");
  EXPECT_EQ(profile_error(profile_doc(kKnobs + "q4_from_annual = 1\n")),
            "Error while parsing key-value pair: cannot redefine existing boolean 'q4_from_annual' at line 7 "
            "column 18");

  auto knob = [](const std::string& key, const std::string& value) {
    std::string knobs = kKnobs;
    const std::size_t at = knobs.find(key + " = ");
    if (at == std::string::npos) return profile_doc(knobs + key + " = " + value + "\n");
    const std::size_t end = knobs.find('\n', at);
    knobs.replace(at, end - at, key + " = " + value);
    return profile_doc(knobs);
  };
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // Each row sets one key to a bad value. The columns follow the key's length plus " = ".
  // Out-of-range integers, such as -1 for usize or 2147483648 (one past the i32 maximum), give
  // "invalid value". A value of the wrong kind gives "invalid type".
  const Case cases[] = {
      {"q4_from_annual", "1", "invalid type: integer `1`, expected a boolean at line 2 column 18"},
      {"quarter_avg_points", "\"4\"", "invalid type: string \"4\", expected usize at line 3 column 22"},
      {"quarter_avg_points", "4.0", "invalid type: floating point `4.0`, expected usize at line 3 column 22"},
      {"quarter_avg_points", "-1", "invalid value: integer `-1`, expected usize at line 3 column 22"},
      {"snapshot", "5", "invalid type: integer `5`, expected string or map at line 4 column 12"},
      {"snapshot", "\"PERIOD_END\"",
       "unknown variant `PERIOD_END`, expected `period_end` or `next_period_end` at line 4 column 12"},
      {"snapshot", "{ period_end = 1, next_period_end = 2 }",
       "invalid type: map, expected map with a single key at line 4 column 12"},
      {"year_valuation", "{ listed = {} }",
       "unknown variant `listed`, expected `next_year_end_listed` or `snapshot` at line 5 column 18"},
      {"days_in_year", "\"365\"", "invalid type: string \"365\", expected f64 at line 6 column 16"},
      {"days_in_year", "true", "invalid type: boolean `true`, expected f64 at line 6 column 16"},
      {"snapshot_lag_days", "2147483648",
       "invalid value: integer `2147483648`, expected i32 at line 7 column 21"},
      {"snapshot_lag_days", "1.0", "invalid type: floating point `1.0`, expected i32 at line 7 column 21"},
      {"description", "3", "invalid type: integer `3`, expected a string at line 7 column 15"},
  };
  // The key and value are printed with any mismatch, so a failing row can be found.
  for (const Case& c : cases)
    EXPECT_EQ(profile_error(knob(c.key, c.value)), c.message) << c.key << " = " << c.value;

  EXPECT_EQ(profile_error("profile = 5\n"), "invalid type: integer `5`, expected a map at line 1 column 11");
  // A profile entry that is neither a table nor an array is refused, and the message names the
  // Profile struct.
  EXPECT_EQ(profile_error("[profile]\np = \"vn\"\n"),
            "invalid type: string \"vn\", expected struct Profile at line 2 column 5");
  // The array form must hold exactly eight elements; both too few and too many are refused by
  // count, at the array's start.
  EXPECT_EQ(profile_error("[profile]\np = [\"n\", \"d\", true]\n"),
            "invalid length 3, expected struct Profile with 8 elements at line 2 column 5");
  EXPECT_EQ(
      profile_error("[profile]\np = [\"n\", \"d\", true, 5, \"period_end\", 0, \"snapshot\", 1.5, 9]\n"),
      "invalid length 9, expected struct Profile with 8 elements at line 2 column 5");
  // With the right count, element types are still checked. The third value must be a boolean; it
  // sits at column 16 after `p = ["n", "d", `.
  EXPECT_EQ(profile_error("[profile]\np = [\"n\", \"d\", 1, 5, \"period_end\", 0, \"snapshot\", 1.5]\n"),
            "invalid type: integer `1`, expected a boolean at line 2 column 16");
}

}  // namespace
