// Building the ratio registry: the compiled-in documents, every refusal of a faulty document,
// define inlining, reference and cycle checks, the one-time shared instance and the catalog text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "fa/catalog.hpp"
#include "fa/embedded_documents.hpp"
#include "fa/registry.hpp"

namespace {

using kd::fa::Expr;
using kd::fa::ExprKind;
using kd::fa::Template;

// The compiled-in profiles text, used as the default profile document by the helpers below.
const std::string kProfiles(kd::fa::embedded_profiles_toml());

// Builds one [[ratio]] table. formula, describe and extra are pasted into the TOML unescaped, so
// callers pass text that is already valid TOML. templates is the inside of the array: empty means
// no templates.
std::string ratio_table(const std::string& id, const std::string& formula,
                        const std::string& templates = "\"DN\"", const std::string& extra = "",
                        const std::string& describe = "d") {
  return "[[ratio]]\nid = \"" + id + "\"\nname_vi = \"v\"\nname_en = \"e\"\ndescribe = \"" + describe +
         "\"\nunit = \"times\"\ncategory = \"c\"\ntemplates = [" + templates + "]\nformula = \"" + formula +
         "\"\n" + extra;
}

// Builds one [[define]] table. extra may add keys such as by_template.
std::string define_table(const std::string& id, const std::string& formula, const std::string& extra = "") {
  return "[[define]]\nid = \"" + id + "\"\nformula = \"" + formula + "\"\n" + extra;
}

// Every test document starts with a [meta] table whose version is t1, followed by the given tables
// in order.
std::string document(const std::vector<std::string>& tables) {
  std::string text = "[meta]\nversion = \"t1\"\n";
  for (const std::string& t : tables) text += t;
  return text;
}

// Returns the load error text, or empty text after recording a failure if the load succeeded.
std::string load_error(const std::string& ratios, const std::string& profiles = kProfiles) {
  auto loaded = kd::fa::load_registry(ratios, profiles);
  EXPECT_FALSE(loaded.ok());
  return loaded.ok() ? std::string() : loaded.error();
}

// Returns the loaded registry, or a default one after recording the load error as a failure.
kd::fa::RatioRegistry load_ok(const std::string& ratios, const std::string& profiles = kProfiles) {
  auto loaded = kd::fa::load_registry(ratios, profiles);
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error();
    return {};
  }
  return std::move(loaded).value();
}

// Parses text to compare with compiled trees, returning a default Expr if parsing fails.
Expr parsed(const std::string& text) {
  auto result = kd::fa::parse_formula(text);
  EXPECT_TRUE(std::holds_alternative<Expr>(result)) << text;
  return std::holds_alternative<Expr>(result) ? std::get<Expr>(result) : Expr{};
}

// Searches the tree depth first for any node of the given kind.
bool has_node(const Expr& e, ExprKind kind) {
  if (e.kind == kind) return true;
  for (const Expr& child : e.args) {
    if (has_node(child, kind)) return true;
  }
  return false;
}

// The compiled-in documents give 99 ratios in document order, both profiles ordered by name, and
// 404 compiled trees. Each tree has its defines inlined (no DefineRef) and no text literals, and
// passes check_calls.
TEST(RatioRegistry, CompiledInDocumentsLoad) {
  auto reg = load_ok(std::string(kd::fa::embedded_ratios_toml()));
  EXPECT_EQ(reg.version, "fa_v1");
  ASSERT_EQ(reg.ratios.size(), 99u);
  EXPECT_EQ(reg.ratios.front().id, "RT_VALUE_PE");
  EXPECT_EQ(reg.ratios.back().id, "RT_SCORE_BENEISH_M");
  // ratio_index maps each id back to its position in ratios.
  for (std::size_t i = 0; i < reg.ratios.size(); ++i) EXPECT_EQ(reg.ratio_index.at(reg.ratios[i].id), i);
  ASSERT_EQ(reg.profiles.size(), 2u);
  EXPECT_EQ(reg.profiles.begin()->first, "cfa");
  EXPECT_EQ(reg.profiles.rbegin()->first, "vn");
  EXPECT_EQ(reg.formulas.size(), 404u);
  for (const auto& [key, tree] : reg.formulas) {
    EXPECT_FALSE(has_node(tree, ExprKind::DefineRef)) << reg.ratios[key.ratio_index].id;
    EXPECT_FALSE(has_node(tree, ExprKind::Text)) << reg.ratios[key.ratio_index].id;
    EXPECT_EQ(kd::fa::check_calls(tree), std::nullopt) << reg.ratios[key.ratio_index].id;
  }

  // RT_PRT_ROE: the cfa variant under DN, the TCTD variant under vn, defines inlined.
  const std::size_t roe = reg.ratio_index.at("RT_PRT_ROE");
  // formula_for returns a pointer to the compiled tree for a ratio, template and profile.
  const Expr* dn_cfa = kd::fa::formula_for(reg, roe, Template::DN, "cfa");
  ASSERT_NE(dn_cfa, nullptr);
  EXPECT_EQ(*dn_cfa, parsed("div(flow(IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY), "
                            "avg(BS_EQUITY - opt(BS_MINORITY_INTEREST)))"));
  const Expr* tctd_vn = kd::fa::formula_for(reg, roe, Template::TCTD, "vn");
  ASSERT_NE(tctd_vn, nullptr);
  EXPECT_EQ(*tctd_vn,
            parsed("by_frequency(div(flow(IS_NET_PROFIT_AFTER_TAX), avg(BS_EQUITY)), "
                   "div(flow(IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY), avg(BS_EQUITY)))"));
  // The define `revenue` follows the template being compiled.
  const std::size_t ps = reg.ratio_index.at("RT_VALUE_PS");
  EXPECT_EQ(*kd::fa::formula_for(reg, ps, Template::TCTD, "vn"),
            parsed("div(valuation_cap(), flow(IS_TOTAL_OPERATING_INCOME))"));
  EXPECT_EQ(*kd::fa::formula_for(reg, ps, Template::DN, "vn"),
            parsed("div(valuation_cap(), flow(IS_NET_REVENUE))"));

  // A DN-only ratio has no tree for TCTD; unknown profiles and indexes have none either.
  const std::size_t dso = reg.ratio_index.at("RT_EFF_DSO");
  // It returns null for a template the ratio does not list, for a profile name that differs even
  // in case, and for an index past the last ratio.
  EXPECT_NE(kd::fa::formula_for(reg, dso, Template::DN, "vn"), nullptr);
  EXPECT_EQ(kd::fa::formula_for(reg, dso, Template::TCTD, "vn"), nullptr);
  EXPECT_EQ(kd::fa::formula_for(reg, dso, Template::DN, "VN"), nullptr);
  EXPECT_EQ(kd::fa::formula_for(reg, reg.ratios.size(), Template::DN, "vn"), nullptr);
}

// Errors are prefixed with the name of the document they come from. An empty ratio document fails
// for lack of any ratio table. A profile table missing its knobs fails in the profile document.
TEST(RatioRegistry, DocumentErrorsArePrefixedWithTheirDocument) {
  EXPECT_EQ(load_error(document({})), "ratios.toml: missing field `ratio` at line 1 column 1");
  EXPECT_EQ(load_error(document({ratio_table("RT_A", "1")}), "[profile.vn]\nq4_from_annual = true\n"),
            "profiles.toml: missing field `quarter_avg_points` at line 1 column 1");
}

// The replacement is 22 bytes long, the length of "quarter_avg_points = 4", and it changes only
// the first such line. The expected message shows that this line belongs to vn. Loading accepts
// only 4 or 5, even though overrides are not range checked.
TEST(RatioRegistry, ChecksRunInOrderAndStopAtTheFirstProblem) {
  std::string profiles = kProfiles;
  profiles.replace(profiles.find("quarter_avg_points = 4"), 22, "quarter_avg_points = 3");
  // The profile is refused before a broken define or ratio is looked at.
  EXPECT_EQ(load_error(document({define_table("d", "1 +"), ratio_table("RT_A", "nope(")}), profiles),
            "hồ sơ `vn`: quarter_avg_points phải là 4 hoặc 5");
  // A duplicate ratio is refused before its templates are looked at.
  EXPECT_EQ(load_error(document({ratio_table("RT_A", "1"), ratio_table("RT_A", "1", "\"XX\"")})),
            "ratio `RT_A` trùng");
}

// Define errors carry the define id and the parse error with its position. by_template keys may be
// aliases such as bank, but unknown keys are refused. Variant formulas are parsed too, and a
// repeated id is refused.
TEST(RatioRegistry, DefineRefusals) {
  EXPECT_EQ(load_error(document({define_table("d", "1 +"), ratio_table("RT_A", "1")})),
            "define `d`: thiếu biểu thức (vị trí 3)");
  EXPECT_EQ(load_error(document({define_table("d", "1", "by_template = { bank = \"2\", foo = \"3\" }\n"),
                                 ratio_table("RT_A", "1")})),
            "define `d`: template lạ `foo`");
  EXPECT_EQ(load_error(document(
                {define_table("d", "1", "by_template = { TCTD = \"(2\" }\n"), ratio_table("RT_A", "1")})),
            "define `d`: thiếu `)` (vị trí 2)");
  EXPECT_EQ(load_error(document({define_table("d", "1"), define_table("d", "2"), ratio_table("RT_A", "1")})),
            "define `d` trùng");
}

// Compile errors name the template and profile being built, DN and cfa first. A by_profile
// variant's error names its own profile. Parse errors also quote the formula text. A describe that
// is only white space counts as missing. The sign value and by_profile keys must match exactly.
TEST(RatioRegistry, RatioRefusals) {
  struct Case {
    std::string ratio;
    const char* message;
  };
  const Case cases[] = {
      {ratio_table("RT_A", "1", "\"DN\", \"XX\""), "ratio `RT_A`: template lạ `XX`"},
      {ratio_table("RT_A", "1", "\"DN\"", "", " \t\u3000"), "ratio `RT_A` thiếu `describe`"},
      {ratio_table("RT_A", "1", "\"DN\"", "sign = \"Natural\"\n"),
       "ratio `RT_A`: sign phải là natural hoặc expense"},
      {ratio_table("RT_A", "1", "\"DN\"", "by_profile = { vn = \"2\", VN = \"3\" }\n"),
       "ratio `RT_A`: hồ sơ lạ `VN`"},
      {ratio_table("RT_A", "1 +"), "ratio `RT_A` (DN, cfa): `1 +`: thiếu biểu thức (vị trí 3)"},
      {ratio_table("RT_A", "1", "\"DN\"", "by_profile = { vn = \"min(1 2)\" }\n"),
       "ratio `RT_A` (DN, vn): `min(1 2)`: thiếu `,` hoặc `)` (vị trí 6)"},
      {ratio_table("RT_A", "nope + 1"), "ratio `RT_A` (DN, cfa): không có định nghĩa `nope`"},
      {ratio_table("RT_A", "foo(1)", "\"TCTD\""), "ratio `RT_A` (TCTD, cfa): không có hàm `foo`"},
      {ratio_table("RT_A", "min(1)", "\"CTCK\""), "ratio `RT_A` (CTCK, cfa): hàm `min` nhận 2 tham số, có 1"},
      {ratio_table("RT_A", "RT_B"), "ratio `RT_A` dùng `RT_B` không có"},
      {ratio_table("RT_A", "1 + RT_A"), "vòng tham chiếu qua `RT_A`"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(document({c.ratio})), c.message) << c.ratio;

  // A text literal is refused where the calls are checked.
  const std::string text_literal = load_error(document({ratio_table("RT_A", "div(1, 'x')")}));
  EXPECT_EQ(text_literal.rfind("ratio `RT_A` (DN, cfa): ", 0), 0u) << text_literal;
}

// A cycle is reported at RT_A, whether it runs through three ratios or appears only in one
// profile's variant.
TEST(RatioRegistry, CyclesAreFoundWithinOneTemplateAndProfile) {
  EXPECT_EQ(load_error(document(
                {ratio_table("RT_A", "RT_B"), ratio_table("RT_B", "2 * RT_C"), ratio_table("RT_C", "RT_A")})),
            "vòng tham chiếu qua `RT_A`");
  // A cycle that exists only in a profile's variant is still one.
  EXPECT_EQ(load_error(document({ratio_table("RT_A", "RT_B"),
                                 ratio_table("RT_B", "1", "\"DN\"", "by_profile = { vn = \"RT_A\" }\n")})),
            "vòng tham chiếu qua `RT_A`");
  // RT_A applies to DN only and RT_B to TCTD only: each reference leads to no tree, no cycle.
  auto reg =
      load_ok(document({ratio_table("RT_A", "RT_B", "\"DN\""), ratio_table("RT_B", "RT_A", "\"TCTD\"")}));
  // Two ratios, one template each, two profiles: 4 trees. A reference to a ratio with no tree for
  // the current template does not continue the chain.
  EXPECT_EQ(reg.formulas.size(), 4u);
  // A ratio reached along several paths is no cycle.
  load_ok(
      document({ratio_table("RT_A", "RT_B + RT_C"), ratio_table("RT_B", "RT_C"), ratio_table("RT_C", "1")}));
}

// The limit on define nesting: a chain of 16 defines inlines, 17 is refused, and mutual recursion
// ends in the same refusal. A define no ratio uses is parsed but never inlined or checked.
TEST(RatioRegistry, DefineNestingLimit) {
  // d1 -> d2 -> ... -> dn, the last a plain number; the ratio names d1.
  auto chain = [](int n) {
    std::vector<std::string> tables;
    for (int i = 1; i <= n; ++i) {
      // Define di names d(i+1). The last define, dn, is the number 7.
      tables.push_back(define_table("d" + std::to_string(i), i < n ? "d" + std::to_string(i + 1) : "7"));
    }
    tables.push_back(ratio_table("RT_A", "d1"));
    return document(tables);
  };
  auto reg = load_ok(chain(16));
  // After all 16 levels are inlined, the tree is just the number 7.
  EXPECT_EQ(*kd::fa::formula_for(reg, 0, Template::DN, "vn"), Expr::make_number(7));
  EXPECT_EQ(load_error(chain(17)), "ratio `RT_A` (DN, cfa): định nghĩa lồng quá sâu hoặc tự tham chiếu");
  EXPECT_EQ(
      load_error(document({define_table("a", "b + 1"), define_table("b", "a"), ratio_table("RT_A", "a")})),
      "ratio `RT_A` (DN, cfa): định nghĩa lồng quá sâu hoặc tự tham chiếu");
  // Defines that no ratio uses are only parsed: a self-reference or an unknown function loads.
  load_ok(document({define_table("a", "a"), define_table("b", "nothing(1, 2)"), ratio_table("RT_A", "1")}));
}

// Define variants accept aliases, so bank means TCTD and Securities means CTCK. The ratio's
// template list is stored as written but read leniently. Its own by_template key tctd is not the
// exact code, so TCTD falls back to x, whose TCTD variant gives 2. CTCK uses x * 10 with x's CTCK
// variant 3.
TEST(RatioRegistry, TemplateVariantsAndTemplateLists) {
  auto reg = load_ok(document({
      define_table("x", "1", "by_template = { bank = \"2\", Securities = \"3\" }\n"),
      // A ratio's own by_template key is used only when it is the upper-case code exactly.
      ratio_table("RT_A", "x", "\"dn\", \"TCTD\", \" ctck \"",
                  "by_template = { tctd = \"9\", CTCK = \"x * 10\" }\n"),
      ratio_table("RT_B", "1", ""),
      ratio_table("RT_C", "x", "\"DN\", \"DN\""),
  }));
  EXPECT_EQ(reg.ratios[0].templates, (std::vector<std::string>{"dn", "TCTD", " ctck "}));
  EXPECT_EQ(*kd::fa::formula_for(reg, 0, Template::DN, "vn"), Expr::make_number(1));
  EXPECT_EQ(*kd::fa::formula_for(reg, 0, Template::TCTD, "cfa"), Expr::make_number(2));
  EXPECT_EQ(*kd::fa::formula_for(reg, 0, Template::CTCK, "vn"), parsed("3 * 10"));
  EXPECT_EQ(kd::fa::formula_for(reg, 0, Template::DNPNT, "vn"), nullptr);
  // No templates: the ratio loads and applies nowhere; a repeated template compiles once.
  EXPECT_EQ(kd::fa::formula_for(reg, 1, Template::DN, "vn"), nullptr);
  // RT_A has 3 templates times 2 profiles, and RT_C has its DN compiled once times 2 profiles: 6 +
  // 2 = 8. RT_B adds none.
  EXPECT_EQ(reg.formulas.size(), 3u * 2u + 1u * 2u);
}

// ---- The one-time shared instance ----

kd::fa::TextResult<kd::fa::RatioRegistry> small_registry() {
  // A one-ratio registry built from the compiled-in profiles, used as a quick successful build.
  return kd::fa::load_registry(document({ratio_table("RT_A", "1")}), kProfiles);
}

// The first concurrent calls to get run the builder once. Every thread gets the same address, and
// later calls return it without building again.
TEST(RegistryCell, ConcurrentFirstUsersShareOneBuild) {
  std::atomic<int> builds{0};
  kd::fa::RegistryCell cell([&] {
    builds.fetch_add(1);
    // Keeps the builder busy while the other threads arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return small_registry();
  });
  std::vector<const kd::fa::RatioRegistry*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread records the address it received. i is captured by value so each thread writes
    // its own slot.
    threads.emplace_back([&, i] { seen[i] = &cell.get(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto* r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(seen[0]->ratios.at(0).id, "RT_A");
  EXPECT_EQ(&cell.get(), seen[0]);
  EXPECT_EQ(builds.load(), 1);
}

// A failed build throws InternalFault, whose message prefixes the loader's error. Nothing is kept,
// so each later get calls the builder again, and the third build succeeds.
TEST(RegistryCell, AFailedBuildStoresNothingAndTheNextUseBuildsAgain) {
  int builds = 0;
  kd::fa::RegistryCell cell([&]() -> kd::fa::TextResult<kd::fa::RatioRegistry> {
    ++builds;
    // An empty document has no ratio table, so the first two builds fail.
    if (builds < 3) return kd::fa::load_registry(document({}), kProfiles);
    return small_registry();
  });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      cell.get();
      ADD_FAILURE() << "the build should have failed";
    } catch (const kd::InternalFault& fault) {
      EXPECT_STREQ(fault.what(),
                   "registry/fa không hợp lệ: ratios.toml: missing field `ratio` at line 1 column 1");
    }
    EXPECT_EQ(builds, attempt);
  }
  EXPECT_EQ(cell.get().ratios.size(), 1u);
  EXPECT_EQ(builds, 3);
}

// ratio_registry returns one process-wide instance built from the compiled-in documents.
TEST(RegistryCell, TheProcessRegistryIsTheCompiledInOne) {
  const kd::fa::RatioRegistry& reg = kd::fa::ratio_registry();
  EXPECT_EQ(&reg, &kd::fa::ratio_registry());
  EXPECT_EQ(reg.ratios.size(), 99u);
  EXPECT_EQ(reg.version, "fa_v1");
}

// ---- Catalog text ----

TEST(RatioCatalog, EscapesControlCharactersAndKeepsUtf8) {
  auto reg = load_ok(document({ratio_table("RT_A", "1", "\"TCTD\", \"DN\"",
                                           "note = \"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f − "
                                           "≤\"\nby_template = { TCTD = \"2\", DN = \"3\" }\n")}));
  EXPECT_EQ(kd::fa::ratio_catalog_json(reg),
            "[{\"id\":\"RT_A\",\"name_vi\":\"v\",\"name_en\":\"e\",\"describe\":\"d\",\"sign\":\"natural\","
            "\"unit\":\"times\",\"category\":\"c\",\"templates\":[\"TCTD\",\"DN\"],\"status\":\"stable\","
            "\"formula\":\"1\",\"by_template\":{\"DN\":\"3\",\"TCTD\":\"2\"},\"by_profile\":{},"
            "\"note\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f − ≤\"}]");
  // A registry with no ratios gives an empty JSON array.
  EXPECT_EQ(kd::fa::ratio_catalog_json(kd::fa::RatioRegistry{}), "[]");
}

}  // namespace
