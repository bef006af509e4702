// Fuzz target: the ratio engine's two TOML documents through the loader that takes texts. The
// first byte chooses the document the rest replaces: even, the ratio registry (with the compiled
// profiles); odd, the profiles (with a small registry that names both profiles). A registry that
// loads is also written as the catalog and its profiles resolved and viewed.
#include <cstdint>
#include <string_view>

#include "fa/catalog.hpp"
#include "fa/embedded_documents.hpp"
#include "fa/profiles.hpp"
#include "fa/registry.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Small enough that every execution stays fast; it uses a define with a template variant, a
// profile variant, ratio references and every kind of field.
constexpr std::string_view kSmallRegistry = R"toml(
[meta]
version = "fuzz"

[[define]]
id = "np"
formula = "IS_PROFIT_AFTER_TAX_FOR_SHAREHOLDERS_OF_PARENT_COMPANY"
by_template = { TCTD = "IS_NET_PROFIT_AFTER_TAX" }

[[ratio]]
id = "RT_A"
name_vi = "A"
name_en = "A"
describe = "a"
unit = "times"
category = "valuation"
templates = ["DN", "TCTD"]
formula = "div(valuation_cap(), flow(np))"
by_profile = { cfa = "div(market_cap(), avg(np))" }

[[ratio]]
id = "RT_B"
name_vi = "B"
name_en = "B"
describe = "b"
unit = "percent"
category = "profitability"
templates = ["DN"]
formula = "RT_A * 2 - prior(RT_A)"
sign = "expense"
status = "beta"
note = "n"
)toml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool profiles_mode = (data[0] & 1) != 0;
  const auto loaded = profiles_mode ? kd::fa::load_registry(kSmallRegistry, text)
                                    : kd::fa::load_registry(text, kd::fa::embedded_profiles_toml());
  if (!loaded) {
    check(!loaded.error().empty());
    return 0;
  }
  const kd::fa::RatioRegistry& registry = loaded.value();
  (void)kd::fa::ratio_catalog_json(registry);
  for (const auto& [name, profile] : registry.profiles) {
    (void)kd::fa::profile_view(profile).dump();
    check(kd::fa::resolve_profile(registry.profiles, name, {}).ok());
  }
  return 0;
}
