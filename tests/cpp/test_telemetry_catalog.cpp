// Loading the recording schema: this module's own document, and every rule of the loader with
// its message on a broken document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/build_settings.hpp"
#include "telemetry/catalog.hpp"

namespace {

using kd::telemetry::Catalog;
using kd::telemetry::FeaturesClosed;
using kd::telemetry::FeaturesNone;
using kd::telemetry::FeaturesRegistry;
using kd::telemetry::load_catalog;
using kd::telemetry::ValueSet;

// One valid operation table under the given name, with extra lines appended to it.
std::string op(const std::string& name, const std::string& extra = "") {
  return "[ops.\"" + name + "\"]\npurpose = [\"P1\"]\nquestion = \"q?\"\n" + extra;
}

const std::string kHead = "lib = \"x\"\nversion = 1\n";

// A TOML array of n distinct plain strings.
std::string values(int n) {
  // For example, values(3) gives ["v0", "v1", "v2"]. Every entry is distinct, so the loaded set
  // has exactly n values.
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ", \"v" : "\"v") + std::to_string(i) + "\"";
  return out + "]";
}

// "dims = [...]" naming one dimension n times, then an optional last one.
std::string dims_line(const std::string& name, int n, const std::string& last = "") {
  // For example, dims_line("k", 2, "zz") gives dims = ["k", "k", "zz"] followed by a newline.
  std::string out = "dims = [";
  for (int i = 0; i < n; ++i) out += (i ? ", \"" : "\"") + name + "\"";
  if (!last.empty()) out += ", \"" + last + "\"";
  return out + "]\n";
}

// On failure, this prints the document and the loader's message and returns a default Catalog, so
// the caller's own expectations fail next.
Catalog loads(const std::string& text) {
  auto loaded = load_catalog(text);
  EXPECT_TRUE(loaded.ok()) << text << "\n" << (loaded.ok() ? "" : loaded.error());
  return loaded.ok() ? loaded.value() : Catalog{};
}

// This returns the loader's message. If the load unexpectedly succeeds, it returns an empty
// string, so the caller's message comparison shows the difference.
std::string fails(const std::string& text) {
  auto loaded = load_catalog(text);
  EXPECT_FALSE(loaded.ok()) << text;
  return loaded.ok() ? std::string() : loaded.error();
}

// Builds a ValueSet from literals to compare against a loaded dimension.
ValueSet set(std::initializer_list<const char*> items) {
  ValueSet out;
  for (const char* s : items) out.emplace(s);
  return out;
}

// The embedded document declares params, template and via, with via drawn from the build settings'
// six values. Its four operations show three feature forms: a registry name, FeaturesNone for
// fa.compute, and registries for the other two.
TEST(TelemetryCatalog, EmbeddedSchemaLoadsWithItsDimensionsAndOperations) {
  const Catalog c = loads(std::string(kd::telemetry::embedded_schema_toml()));
  EXPECT_EQ(c.lib, "daviv");
  EXPECT_EQ(c.version, 1u);
  ASSERT_EQ(c.dims.size(), 3u);
  EXPECT_EQ(c.dims.at("params"), set({"default", "custom"}));
  EXPECT_EQ(c.dims.at("template"), set({"DN", "TCTD", "CTCK", "DNPNT"}));
  EXPECT_EQ(c.dims.at("via"), ValueSet(kd::build::kViaValues.begin(), kd::build::kViaValues.end()));
  EXPECT_EQ(c.dims.at("via").size(), 6u);

  ASSERT_EQ(c.ops.size(), 4u);
  const auto* ta = c.op("ta.compute");
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta->features, kd::telemetry::FeatureSource(FeaturesRegistry{"ta"}));
  EXPECT_EQ(ta->dims, std::vector<std::string>{"params"});
  EXPECT_EQ(ta->outcomes, set({"insufficient_data"}));
  EXPECT_EQ(ta->codes, std::vector<std::string>{"DAVIV_"});
  const auto* fa = c.op("fa.compute");
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(fa->features, kd::telemetry::FeatureSource(FeaturesNone{}));
  EXPECT_EQ(fa->dims, std::vector<std::string>{"template"});
  EXPECT_TRUE(fa->outcomes.empty());
  for (const char* name : {"risk.compute", "portfolio.call"}) {
    const auto* o = c.op(name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_TRUE(std::holds_alternative<FeaturesRegistry>(o->features)) << name;
    EXPECT_TRUE(o->dims.empty()) << name;
    EXPECT_EQ(o->codes, std::vector<std::string>{"DAVIV_"}) << name;
  }
  EXPECT_EQ(std::get<FeaturesRegistry>(c.op("risk.compute")->features).name, "risk");
  EXPECT_EQ(std::get<FeaturesRegistry>(c.op("portfolio.call")->features).name, "portfolio");
  // Operations are looked up by exact name, so a trailing full stop finds nothing.
  EXPECT_EQ(c.op("ta.compute."), nullptr);
}

// A dimension is either an explicit array or the name of a shared set. "bool" expands to true and
// false under any dimension name. An explicit params array replaces the built-in default/custom
// set.
TEST(TelemetryCatalog, SharedSetsAndBuiltInDimensions) {
  EXPECT_EQ(loads(kHead + "[dims]\nparams = [\"only\"]\n" + op("a.b")).dims.at("params"), set({"only"}));
  EXPECT_EQ(loads(kHead + "[dims]\nparams = \"bool\"\n" + op("a.b")).dims.at("params"),
            set({"true", "false"}));
  EXPECT_EQ(loads(kHead + "[dims]\nflag = \"bool\"\n" + op("a.b")).dims.at("flag"), set({"true", "false"}));
  // A document without `dims` still gets the two built-in dimensions.
  const Catalog bare = loads(kHead + op("a.b"));
  // Even with no [dims] table, the two built-in dimensions appear. Only params is checked by name
  // here.
  EXPECT_EQ(bare.dims.size(), 2u);
  EXPECT_EQ(bare.dims.at("params"), set({"default", "custom"}));
  // Repeated values are merged.
  EXPECT_EQ(loads(kHead + "[dims]\nk = [\"a\", \"a\", \"b\"]\n" + op("a.b")).dims.at("k"), set({"a", "b"}));
  // Shared-set names are case-sensitive, so "Bool" names no set while "bool" does. The params set
  // starts with "default".
  EXPECT_FALSE(kd::telemetry::shared_value_set("Bool").has_value());
  ASSERT_TRUE(kd::telemetry::shared_value_set("params").has_value());
  EXPECT_EQ(kd::telemetry::shared_value_set("params")->front(), "default");
}

// An array gives FeaturesClosed, with repeats merged (x, y, x becomes x and y). An inline table
// with a string `registry` gives FeaturesRegistry, and its other keys, such as `note`, are
// ignored. An empty array still gives a closed, empty list rather than FeaturesNone.
TEST(TelemetryCatalog, ClosedFeatureListsAndRegistries) {
  const Catalog c =
      loads(kHead + op("a.b", "features = [\"x\", \"y\", \"x\"]\n") +
            op("a.c", "features = { registry = \"r\", note = 5 }\n") + op("a.d", "features = []\n"));
  EXPECT_EQ(std::get<FeaturesClosed>(c.op("a.b")->features).names, set({"x", "y"}));
  EXPECT_EQ(std::get<FeaturesRegistry>(c.op("a.c")->features).name, "r");
  EXPECT_TRUE(std::get<FeaturesClosed>(c.op("a.d")->features).names.empty());
}

// One rejected document: a label for failure output, the text, and the exact message expected from
// the loader.
struct Broken {
  const char* what;
  std::string text;
  std::string message;
};

// The cases pin these limits. A lib id is lowercase and 1 to 32 characters long. An op is two
// non-empty lowercase sides of up to 32 characters joined by one full stop. A question made only
// of whitespace, U+3000 included, counts as missing. A dimension value may have at most 64 bytes.
// An undeclared dimension is reported before bad features or outcomes, and ops are checked in byte
// order. The budget multiplies each dimension's value count plus one: 40 times 51 gives 2040, 45
// times 45 gives 2025, and 64 to the eleventh exceeds 2^64, so the count saturates.
TEST(TelemetryCatalog, EveryRuleHasItsMessage) {
  // The 32- and 33-character strings sit on either side of the length limit for a lib id and for
  // each side of an op name.
  const std::string s32(32, 'a'), s33(33, 'a');
  const std::vector<Broken> cases = {
      {"forbidden dimension", kHead + "[dims]\nsymbol = [\"a\"]\n" + op("a.b"),
       "catalog: `symbol` may not be a dimension"},
      {"unknown shared set", kHead + "[dims]\nkind = \"colours\"\n" + op("a.b"),
       "catalog: `kind = \"colours\"` names no shared set"},
      {"empty value set", kHead + "[dims]\nk = []\n" + op("a.b"),
       "catalog: dimension `k` needs closed, plain values"},
      {"value with a blank", kHead + "[dims]\nk = [\"a b\"]\n" + op("a.b"),
       "catalog: dimension `k` needs closed, plain values"},
      {"value of 65 bytes", kHead + "[dims]\nk = [\"" + std::string(65, 'v') + "\"]\n" + op("a.b"),
       "catalog: dimension `k` needs closed, plain values"},
      {"lib with a capital", "lib = \"Daviv\"\nversion = 1\n" + op("a.b"),
       "catalog: lib `Daviv` is not an id"},
      {"empty lib", "lib = \"\"\nversion = 1\n" + op("a.b"), "catalog: lib `` is not an id"},
      {"lib of 33", "lib = \"" + s33 + "\"\nversion = 1\n" + op("a.b"),
       "catalog: lib `" + s33 + "` is not an id"},
      {"op without a full stop", kHead + op("ab"), "catalog: op `ab` is not `group.action`"},
      {"op with two full stops", kHead + op("a.b.c"), "catalog: op `a.b.c` is not `group.action`"},
      {"op with an empty side", kHead + op(".b"), "catalog: op `.b` is not `group.action`"},
      {"op with an empty right side", kHead + op("a."), "catalog: op `a.` is not `group.action`"},
      {"op with a capital", kHead + op("A.b"), "catalog: op `A.b` is not `group.action`"},
      {"op with a hyphen", kHead + op("a-x.b"), "catalog: op `a-x.b` is not `group.action`"},
      {"op side of 33", kHead + op(s32 + "." + s33),
       "catalog: op `" + s32 + "." + s33 + "` is not `group.action`"},
      {"blank question", kHead + "[ops.\"a.b\"]\npurpose = [\"P1\"]\nquestion = \" \\t\\u3000 \"\n",
       "catalog: op `a.b` needs a purpose and a question"},
      {"no question", kHead + "[ops.\"a.b\"]\npurpose = [\"P1\"]\n",
       "catalog: op `a.b` needs a purpose and a question"},
      {"no purpose", kHead + "[ops.\"a.b\"]\nquestion = \"q?\"\n",
       "catalog: op `a.b` needs a purpose and a question"},
      {"undeclared dimension", kHead + op("a.b", "dims = [\"params\", \"zz\"]\n"),
       "catalog: op `a.b` uses undeclared dimension `zz`"},
      {"undeclared before a bad feature and outcome",
       kHead + op("a.b", "dims = [\"zz\"]\nfeatures = [\"a b\"]\noutcomes = [\"\"]\n"),
       "catalog: op `a.b` uses undeclared dimension `zz`"},
      {"first operation in byte order",
       kHead + op("portfolio.call", "outcomes = [\"x y\"]\n") + op("fa.compute", "features = [\"?\"]\n"),
       "catalog: op `fa.compute` has a feature that is not plain"},
      {"39 and 50 values",
       kHead + "[dims]\nk = " + values(39) + "\nm = " + values(50) + "\n" +
           op("a.b", "dims = [\"k\", \"m\"]\n"),
       "catalog: op `a.b` has 2040 dimension combinations (budget 2000)"},
      {"a dimension repeated",
       kHead + "[dims]\nk = " + values(44) + "\n" + op("a.b", "dims = [\"k\", \"k\"]\n"),
       "catalog: op `a.b` has 2025 dimension combinations (budget 2000)"},
      // 64^11 passes 2^64: the product stops at the largest count and is still reported.
      {"the product saturates", kHead + "[dims]\nk = " + values(63) + "\n" + op("a.b", dims_line("k", 11)),
       "catalog: op `a.b` has 18446744073709551615 dimension combinations (budget 2000)"},
      {"undeclared after saturation",
       kHead + "[dims]\nk = " + values(63) + "\n" + op("a.b", dims_line("k", 11, "zz")),
       "catalog: op `a.b` uses undeclared dimension `zz`"},
      {"feature not plain", kHead + op("a.b", "features = [\"ok\", \"not ok\"]\n"),
       "catalog: op `a.b` has a feature that is not plain"},
      {"outcome not plain", kHead + op("a.b", "outcomes = [\"fine\", \"\"]\n"),
       "catalog: op `a.b` has an outcome that is not plain"},
  };
  // Messages are compared in full. `what` names the case that failed.
  for (const Broken& c : cases) EXPECT_EQ(fails(c.text), c.message) << c.what;
}

// These are the accepting sides of the limits above: a 32-character lib, the largest 32-bit
// version, 32-character op sides, underscores and digits, and a 64-byte value. A capitalised
// "Symbol" is allowed, since only lowercase `symbol` is forbidden. 40 times 50 is exactly 2000, so
// the budget itself is allowed.
TEST(TelemetryCatalog, EdgesThatLoad) {
  const std::string s32(32, 'a'), s64(64, 'v');
  loads("lib = \"" + s32 + "\"\nversion = 4294967295\n" + op("a.b"));
  loads(kHead + op(s32 + "." + s32));
  loads(kHead + op("a_1.b_2"));
  loads(kHead + "[dims]\nSymbol = [\"a\"]\nk = [\"" + s64 + "\"]\n" + op("a.b"));
  // The entries of `purpose` are not looked at.
  loads(kHead + "[ops.\"a.b\"]\npurpose = [\"\"]\nquestion = \"q?\"\n");
  // (39 + 1) * (49 + 1) is exactly the budget; a repeated dimension multiplies again.
  loads(kHead + "[dims]\nk = " + values(39) + "\nm = " + values(49) + "\n" +
        op("a.b", "dims = [\"k\", \"m\"]\n"));
  // 43 values plus one gives 44, and the repeated dimension squares it to 1936, under 2000. With
  // 44 values it becomes 45 squared, which is 2025, and the load fails.
  loads(kHead + "[dims]\nk = " + values(43) + "\n" + op("a.b", "dims = [\"k\", \"k\"]\n"));
  // A dimension declared but used by no operation, and codes of any text.
  loads(kHead + "[dims]\nunused = [\"a\"]\n" + op("a.b", "codes = [\"\", \"lower case ok\"]\n"));
}

// Positions point at the offending value or key. "version = " is 10 characters, so its value
// starts at column 11. "lib = " gives column 7, "features = " column 12, "k = " column 5 and
// `"a.b" = ` column 9. Missing keys have no place, so they carry no position.
TEST(TelemetryCatalog, ShapeProblemsAreReportedByTheReader) {
  // Wording of the reader's descriptions, with the place in the text where one is known.
  const std::string kFeaturesShape =
      "catalog: `features` of op `a.b` must be an array of strings or a table holding the string `registry` "
      "at "
      "line 6 column 12";
  const std::vector<Broken> cases = {
      {"unknown root key", kHead + "extra = 1\n" + op("a.b"),
       "catalog: unknown key `extra` at line 3 column 1"},
      {"unknown op key", kHead + op("a.b", "purpse = []\n"),
       "catalog: unknown key `purpse` of op `a.b` at line 6 column 1"},
      {"missing lib", "version = 1\n" + op("a.b"), "catalog: missing key `lib`"},
      {"missing version", "lib = \"x\"\n" + op("a.b"), "catalog: missing key `version`"},
      {"missing ops", kHead, "catalog: missing key `ops`"},
      {"negative version", "lib = \"x\"\nversion = -1\n" + op("a.b"),
       "catalog: `version` must be an integer from 0 to 4294967295 at line 2 column 11"},
      {"version past 32 bits", "lib = \"x\"\nversion = 4294967296\n" + op("a.b"),
       "catalog: `version` must be an integer from 0 to 4294967295 at line 2 column 11"},
      {"version as text", "lib = \"x\"\nversion = \"1\"\n" + op("a.b"),
       "catalog: `version` must be an integer from 0 to 4294967295 at line 2 column 11"},
      {"lib as number", "lib = 1\nversion = 1\n" + op("a.b"),
       "catalog: `lib` must be a string at line 1 column 7"},
      {"dimension as number", kHead + "[dims]\nk = 3\n" + op("a.b"),
       "catalog: dimension `k` must be an array of strings or the name of a shared set at line 4 column 5"},
      {"dimension of numbers", kHead + "[dims]\nk = [1]\n" + op("a.b"),
       "catalog: dimension `k` must be an array of strings or the name of a shared set at line 4 column 5"},
      {"features as number", kHead + op("a.b", "features = 5\n"), kFeaturesShape},
      {"features as empty table", kHead + op("a.b", "features = {}\n"), kFeaturesShape},
      {"features of numbers", kHead + op("a.b", "features = [1, 2]\n"), kFeaturesShape},
      {"registry as number", kHead + op("a.b", "features = { registry = 1 }\n"), kFeaturesShape},
      {"op as value", kHead + "[ops]\n\"a.b\" = 1\n", "catalog: op `a.b` must be a table at line 4 column 9"},
      {"purpose as text", kHead + "[ops.\"a.b\"]\npurpose = \"P1\"\nquestion = \"q\"\n",
       "catalog: `purpose` of op `a.b` must be an array of strings at line 4 column 11"},
      {"question as list", kHead + "[ops.\"a.b\"]\npurpose = [\"P1\"]\nquestion = [\"q\"]\n",
       "catalog: `question` of op `a.b` must be a string at line 5 column 12"},
  };
  for (const Broken& c : cases) EXPECT_EQ(fails(c.text), c.message) << c.what;

  // This unterminated string is a syntax error rather than a shape error. Only the "catalog: "
  // prefix and the line are pinned, not the rest of the wording.
  const std::string syntax = fails("lib = \"x\nversion = 1\n");
  EXPECT_EQ(syntax.rfind("catalog: ", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("at line 1"), std::string::npos) << syntax;
  // A second `lib` key is rejected, and the message gives its line, 3.
  const std::string repeated = fails(kHead + "lib = \"y\"\n" + op("a.b"));
  EXPECT_NE(repeated.find("at line 3"), std::string::npos) << repeated;
}

}  // namespace
