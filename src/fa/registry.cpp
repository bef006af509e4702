/*
 * Builds the ratio registry from two TOML texts and serves one instance per process. load_registry
 * decodes both documents, checks the profiles and parses every define. It then validates each
 * ratio and compiles one inlined, call-checked tree per template and profile into the formulas
 * map. Once all ratios are indexed, it checks that every ratio reference exists and that none
 * forms a cycle. RegistryCell wraps a loader with double-checked locking, and ratio_registry keeps
 * a never-freed cell over the embedded documents. formula_for uses the transparent key hash and
 * equality to find a compiled tree by string_view.
 */
#include "fa/registry.hpp"

#include <algorithm>
#include <utility>

#include "common/error.hpp"
#include "fa/embedded_documents.hpp"

namespace kd::fa {

namespace {

// A ratio formula sits at depth 0; the body of the n-th nested define at depth n.
constexpr int kMaxDefineDepth = 16;

// Wraps text in backticks for messages, e.g. ab becomes `ab`.
std::string ticked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '`';
  out += text;
  out += '`';
  return out;
}

template <class T>
TextResult<T> fail(std::string message) {
  return TextResult<T>::failure(std::move(message));
}

// Step: the profiles' own checks (their names are already their keys).
std::optional<std::string> check_profiles(const ProfileMap& profiles) {
  for (const auto& [name, profile] : profiles) {
    // Only 4 or 5 pass. The first offending profile in name byte order is reported; for example, 3
    // fails.
    if (profile.quarter_avg_points != 4 && profile.quarter_avg_points != 5) {
      return "hồ sơ " + ticked(name) + ": quarter_avg_points phải là 4 hoặc 5";
    }
  }
  return std::nullopt;
}

// Step: every define parsed (not yet checked: a define is checked where a ratio uses it, for the
// template being compiled there).
std::optional<std::string> parse_defines(const std::vector<RawDefine>& raw, DefineEntries& out) {
  for (const RawDefine& define : raw) {
    const std::string prefix = "define " + ticked(define.id) + ": ";
    ParseResult parsed = parse_formula(define.formula);
    if (auto* err = std::get_if<FormulaError>(&parsed)) return prefix + err->display();
    // The entry starts with the default tree and an empty variant map, which the loop below fills
    // per template.
    DefineEntry entry{std::get<Expr>(std::move(parsed)), {}};
    for (const auto& [key, text] : define.by_template) {
      const Template code = parse_template(key);
      // A template key that parse_template does not recognise fails the whole load.
      if (code == Template::None) return prefix + "template lạ " + ticked(key);
      ParseResult variant = parse_formula(text);
      if (auto* err = std::get_if<FormulaError>(&variant)) return prefix + err->display();
      // A key that parses to a template already stored replaces the earlier tree.
      entry.by_template.insert_or_assign(code, std::get<Expr>(std::move(variant)));
    }
    // A duplicate define id fails, and the first entry stays in `out`.
    if (!out.emplace(define.id, std::move(entry)).second) return "define " + ticked(define.id) + " trùng";
  }
  return std::nullopt;
}

// The formula text of (ratio, template, profile): the profile's variant, else the template's
// (keyed by the upper-case code exactly), else the ratio's own formula.
const std::string& choose_formula(const RawRatio& ratio, Template code, const std::string& profile) {
  // The profile variant wins over the template variant. For example, a ratio with a variant for
  // profile x uses it under x for every template.
  if (auto it = ratio.by_profile.find(profile); it != ratio.by_profile.end()) return it->second;
  if (auto it = ratio.by_template.find(std::string(template_text(code))); it != ratio.by_template.end()) {
    return it->second;
  }
  return ratio.formula;
}

// Compiles one (ratio, template, profile): parse, inline the defines, check the calls.
TextResult<Expr> compile_formula(const RawRatio& ratio, Template code, const std::string& profile,
                                 const DefineEntries& defines) {
  // The prefix names the ratio, template and profile, so a failure identifies which of the many
  // compilations broke.
  const std::string prefix =
      "ratio " + ticked(ratio.id) + " (" + std::string(template_text(code)) + ", " + profile + "): ";
  const std::string& text = choose_formula(ratio, code, profile);
  ParseResult parsed = parse_formula(text);
  if (auto* err = std::get_if<FormulaError>(&parsed))
    return fail<Expr>(prefix + ticked(text) + ": " + err->display());
  // Inlining runs before check_calls, so calls inside define bodies are checked too. Depth starts
  // at 0 for the ratio's own formula.
  TextResult<Expr> inlined = inline_defines(std::get<Expr>(parsed), defines, code, 0);
  if (!inlined) return fail<Expr>(prefix + inlined.error());
  if (auto problem = check_calls(inlined.value())) return fail<Expr>(prefix + *problem);
  return inlined;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

std::size_t CompiledFormulaKeyHash::operator()(const CompiledFormulaKeyView& k) const noexcept {
  // The CompiledFormulaKey overload forwards to this one, so owning keys and views hash the same
  // and heterogeneous lookups find stored entries.
  std::size_t h = std::hash<std::string_view>{}(k.profile);
  // The template code fills the low 8 bits and the ratio index sits above them. For example, index
  // 3 with a code whose value is 2 gives 0x302.
  const std::size_t mixed =
      (static_cast<std::size_t>(k.ratio_index) << 8) | static_cast<std::size_t>(k.template_code);
  // Boost's hash_combine constant (the golden ratio's fractional bits).
  h ^= std::hash<std::size_t>{}(mixed) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::optional<Expr> resolve_define(const DefineEntries& defines, Template template_code,
                                   std::string_view id) {
  auto found = defines.find(id);
  if (found == defines.end()) return std::nullopt;
  const DefineEntry& entry = found->second;
  // A per-template variant is preferred over the define's default tree. Either way a copy is
  // returned, leaving the entries unchanged.
  if (auto variant = entry.by_template.find(template_code); variant != entry.by_template.end()) {
    return clone_expr(variant->second);
  }
  return clone_expr(entry.formula);
}

TextResult<Expr> inline_defines(const Expr& tree, const DefineEntries& defines, Template template_code,
                                int depth) {
  // Only define expansion raises the depth. A define that refers to itself keeps expanding until
  // depth 17, which fails here.
  if (depth > kMaxDefineDepth) return fail<Expr>("định nghĩa lồng quá sâu hoặc tự tham chiếu");
  switch (tree.kind) {
    case ExprKind::DefineRef: {
      std::optional<Expr> body = resolve_define(defines, template_code, tree.text);
      if (!body) return fail<Expr>("không có định nghĩa " + ticked(tree.text));
      // The resolved body is inlined again, so defines inside defines also expand, each one level
      // deeper.
      return inline_defines(*body, defines, template_code, depth + 1);
    }
    case ExprKind::Neg:
    case ExprKind::Binary:
    case ExprKind::Call: {
      // The node is copied and its children are replaced in place at the same depth, because these
      // nodes do not nest defines.
      Expr out = tree;
      for (Expr& child : out.args) {
        TextResult<Expr> inlined = inline_defines(child, defines, template_code, depth);
        // The first child that fails aborts the whole copy and passes its message up.
        if (!inlined) return inlined;
        child = std::move(inlined).value();
      }
      return out;
    }
    case ExprKind::Number:
    case ExprKind::Text:
    case ExprKind::Item:
    case ExprKind::RatioRef:
      return clone_expr(tree);
  }
  // Reached only for a kind outside the listed cases; such a node is copied unchanged.
  return clone_expr(tree);
}

std::optional<std::string> check_ratio_cycles(const RatioRegistry& registry, const Expr& tree,
                                              Template template_code, std::string_view profile_name,
                                              std::vector<std::size_t>& path) {
  std::vector<std::string> refs;
  collect_ratio_refs(tree, refs);
  for (const std::string& ref : refs) {
    // The reference is looked up without an end check. load_registry confirms every reference
    // exists before it runs this check.
    const std::size_t index = registry.ratio_index.find(ref)->second;
    // A cycle closes when a reference's index is already on the path. For example, if A uses B and
    // B uses A: path [A], B is pushed, then A is found.
    if (std::find(path.begin(), path.end(), index) != path.end()) return "vòng tham chiếu qua " + ticked(ref);
    const Expr* next = formula_for(registry, index, template_code, profile_name);
    // When the referenced ratio has no tree for this template and profile, the reference is not
    // followed.
    if (next == nullptr) continue;
    path.push_back(index);
    auto problem = check_ratio_cycles(registry, *next, template_code, profile_name, path);
    // Popping after the recursion keeps path equal to the current chain, so sibling branches do
    // not see each other's ratios.
    path.pop_back();
    if (problem) return problem;
  }
  return std::nullopt;
}

const Expr* formula_for(const RatioRegistry& registry, std::size_t ratio_index, Template template_code,
                        std::string_view profile_name) {
  // An index past the end gives null before any hash lookup.
  if (ratio_index >= registry.ratios.size()) return nullptr;
  // Looks up with a view key, so no key string is built.
  auto found = registry.formulas.find(
      CompiledFormulaKeyView{static_cast<std::uint32_t>(ratio_index), template_code, profile_name});
  return found == registry.formulas.end() ? nullptr : &found->second;
}

TextResult<RatioRegistry> load_registry(std::string_view ratios_toml, std::string_view profiles_toml) {
  TextResult<RawRegistry> raw = decode_ratio_document(ratios_toml);
  if (!raw) return fail<RatioRegistry>("ratios.toml: " + raw.error());
  TextResult<ProfileMap> profiles = decode_profile_document(profiles_toml);
  if (!profiles) return fail<RatioRegistry>("profiles.toml: " + profiles.error());

  RatioRegistry registry;
  // The version is copied as written.
  registry.version = raw.value().meta.version;
  registry.profiles = std::move(profiles).value();
  // Profiles are checked before any formula is compiled.
  if (auto problem = check_profiles(registry.profiles)) return fail<RatioRegistry>(std::move(*problem));

  DefineEntries defines;
  if (auto problem = parse_defines(raw.value().define, defines))
    return fail<RatioRegistry>(std::move(*problem));

  // The compiled keys in the order they were made, so the reference and cycle checks report
  // the same problem on every build.
  std::vector<CompiledFormulaKey> compiled;
  std::vector<RawRatio>& raw_ratios = raw.value().ratio;
  registry.ratios.reserve(raw_ratios.size());
  for (std::size_t n = 0; n < raw_ratios.size(); ++n) {
    RawRatio& ratio = raw_ratios[n];
    // A duplicate id fails. Ratios are pushed in this same loop order, so n matches the position
    // in registry.ratios.
    if (!registry.ratio_index.emplace(ratio.id, n).second) {
      return fail<RatioRegistry>("ratio " + ticked(ratio.id) + " trùng");
    }
    std::vector<Template> codes;
    codes.reserve(ratio.templates.size());
    for (const std::string& entry : ratio.templates) {
      const Template code = parse_template(entry);
      if (code == Template::None)
        return fail<RatioRegistry>("ratio " + ticked(ratio.id) + ": template lạ " + ticked(entry));
      codes.push_back(code);
    }
    if (is_blank(ratio.describe))
      return fail<RatioRegistry>("ratio " + ticked(ratio.id) + " thiếu `describe`");
    if (ratio.sign != "natural" && ratio.sign != "expense") {
      return fail<RatioRegistry>("ratio " + ticked(ratio.id) + ": sign phải là natural hoặc expense");
    }
    // A profile variant that names an unknown profile fails here.
    for (const auto& [profile, text] : ratio.by_profile) {
      if (registry.profiles.find(profile) == registry.profiles.end()) {
        return fail<RatioRegistry>("ratio " + ticked(ratio.id) + ": hồ sơ lạ " + ticked(profile));
      }
    }
    // One tree per template and profile; for example, 2 templates and 3 profiles give 6
    // compilations. Their keys are recorded in order in `compiled`.
    for (Template code : codes) {
      for (const auto& [profile_name, profile] : registry.profiles) {
        TextResult<Expr> tree = compile_formula(ratio, code, profile_name, defines);
        if (!tree) return fail<RatioRegistry>(std::move(tree).error());
        CompiledFormulaKey key{static_cast<std::uint32_t>(n), code, profile_name};
        registry.formulas.insert_or_assign(key, std::move(tree).value());
        compiled.push_back(std::move(key));
      }
    }
    // The ratio is moved in only after all its formulas are compiled from it.
    registry.ratios.push_back(std::move(ratio));
  }

  // References are checked only after every ratio is indexed, so a reference to a ratio later in
  // the document passes.
  for (const CompiledFormulaKey& key : compiled) {
    std::vector<std::string> refs;
    collect_ratio_refs(registry.formulas.find(key)->second, refs);
    for (const std::string& ref : refs) {
      if (registry.ratio_index.find(ref) == registry.ratio_index.end()) {
        return fail<RatioRegistry>("ratio " + ticked(registry.ratios[key.ratio_index].id) + " dùng " +
                                   ticked(ref) + " không có");
      }
    }
  }
  for (const CompiledFormulaKey& key : compiled) {
    // The path starts with the ratio itself, so a ratio that refers directly to itself is caught.
    std::vector<std::size_t> path{key.ratio_index};
    if (auto problem = check_ratio_cycles(registry, registry.formulas.find(key)->second, key.template_code,
                                          key.profile, path)) {
      return fail<RatioRegistry>(std::move(*problem));
    }
  }
  return registry;
}

const RatioRegistry& RegistryCell::get() {
  // The acquire load pairs with the release store below, so a reader that sees the pointer also
  // sees the fully built registry.
  if (const RatioRegistry* built = built_.load(std::memory_order_acquire)) return *built;
  std::lock_guard<std::mutex> lock(build_mutex_);
  // A second check under the lock stops a waiter from building again after another thread has
  // finished; the mutex orders it, so relaxed is enough.
  if (const RatioRegistry* built = built_.load(std::memory_order_relaxed)) return *built;
  TextResult<RatioRegistry> loaded = loader_();
  // The throw happens before anything is stored, so the next call builds again.
  if (!loaded) throw InternalFault("registry/fa không hợp lệ: " + loaded.error());
  // The cell owns this registry, and its destructor deletes it.
  const RatioRegistry* built = new RatioRegistry(std::move(loaded).value());
  built_.store(built, std::memory_order_release);
  return *built;
}

const RatioRegistry& ratio_registry() {
  // Never destroyed: engines may still read the registry on other threads while the process
  // exits.
  static RegistryCell* const cell =
      new RegistryCell([] { return load_registry(embedded_ratios_toml(), embedded_profiles_toml()); });
  // The static local is initialised once even with concurrent first callers. The cell is never
  // freed, so the returned reference stays valid.
  return cell->get();
}

}  // namespace kd::fa
