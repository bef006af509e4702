// The ratio registry: every ratio of ratios.toml with one compiled formula per (ratio, statement
// template, methodology profile), and the profiles of profiles.toml. It is the ratio engine's only
// global state: built once per process on first use, read-only afterwards, shared by every thread
// without locking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text_hash.hpp"
#include "fa/document.hpp"
#include "fa/expr.hpp"
#include "fa/periods.hpp"
#include "fa/profiles.hpp"

namespace kd::fa {

// A ratio as the document gives it, defaults applied. The compiled trees live in the registry.
using RatioRecord = RawRatio;

struct CompiledFormulaKey {
  std::uint32_t ratio_index = 0;
  Template template_code = Template::None;
  std::string profile;
};

// Lookup without building a key's text.
struct CompiledFormulaKeyView {
  std::uint32_t ratio_index = 0;
  Template template_code = Template::None;
  std::string_view profile;
};

struct CompiledFormulaKeyHash {
  using is_transparent = void;
  std::size_t operator()(const CompiledFormulaKeyView& k) const noexcept;
  std::size_t operator()(const CompiledFormulaKey& k) const noexcept {
    return (*this)(CompiledFormulaKeyView{k.ratio_index, k.template_code, k.profile});
  }
};

struct CompiledFormulaKeyEqual {
  using is_transparent = void;
  static CompiledFormulaKeyView view(const CompiledFormulaKey& k) noexcept {
    return {k.ratio_index, k.template_code, k.profile};
  }
  static CompiledFormulaKeyView view(const CompiledFormulaKeyView& k) noexcept { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    const CompiledFormulaKeyView x = view(a);
    const CompiledFormulaKeyView y = view(b);
    return x.ratio_index == y.ratio_index && x.template_code == y.template_code && x.profile == y.profile;
  }
};

struct RatioRegistry {
  std::string version;              // [meta] version, as written
  std::vector<RatioRecord> ratios;  // document order; the position is the ratio index
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> ratio_index;
  std::unordered_map<CompiledFormulaKey, Expr, CompiledFormulaKeyHash, CompiledFormulaKeyEqual> formulas;
  ProfileMap profiles;  // by name, byte order; each profile's name is its key
};

// Builds a registry from the two document texts, or gives the first problem found as text.
TextResult<RatioRegistry> load_registry(std::string_view ratios_toml, std::string_view profiles_toml);

// The process's registry, built from the documents compiled into the module on the first call.
// A build that fails stores nothing and throws InternalFault "registry/fa không hợp lệ: {}";
// the next call builds again.
const RatioRegistry& ratio_registry();

// The compiled tree of (ratio, template, profile), or null when the ratio does not apply to the
// template or the profile name is unknown.
const Expr* formula_for(const RatioRegistry& registry, std::size_t ratio_index, Template template_code,
                        std::string_view profile_name);

// Define entries while loading: a define's default tree and its trees by template.
struct DefineEntry {
  Expr formula;
  std::map<Template, Expr> by_template;
};
using DefineEntries = std::unordered_map<std::string, DefineEntry, TextHash, std::equal_to<>>;

// A copy of the define's tree for the template, or nothing when there is no define of that id.
std::optional<Expr> resolve_define(const DefineEntries& defines, Template template_code, std::string_view id);

// A copy of the tree with every define reference replaced by the define's tree for the template,
// or the message. Deeper than 16 nested defines is refused, which also ends self-reference.
TextResult<Expr> inline_defines(const Expr& tree, const DefineEntries& defines, Template template_code,
                                int depth);

// Nothing when no ratio reference of the tree leads back onto `path` (ratio indexes) within the
// same template and profile, else the message naming the ratio where the cycle closes.
std::optional<std::string> check_ratio_cycles(const RatioRegistry& registry, const Expr& tree,
                                              Template template_code, std::string_view profile_name,
                                              std::vector<std::size_t>& path);

// Builds a value on first use and keeps it for the life of the cell. Concurrent first users wait
// for the one builder; a failed build stores nothing, so the next use builds again. Once built,
// reads take no lock.
class RegistryCell {
 public:
  using Loader = std::function<TextResult<RatioRegistry>()>;
  explicit RegistryCell(Loader loader) : loader_(std::move(loader)) {}
  RegistryCell(const RegistryCell&) = delete;
  RegistryCell& operator=(const RegistryCell&) = delete;
  ~RegistryCell() { delete built_.load(std::memory_order_acquire); }

  // Throws InternalFault "registry/fa không hợp lệ: {}" when the build fails.
  const RatioRegistry& get();

 private:
  Loader loader_;
  std::mutex build_mutex_;
  std::atomic<const RatioRegistry*> built_{nullptr};
};

}  // namespace kd::fa
