// Fuzz target: the ratio formula language. Any text through the tokenizer and the parser; a tree
// that parses goes through the call checks, the reference listing and a deep copy.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fa/expr.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kd::fa::TokenizeResult tokens = kd::fa::tokenize_formula(text);
  const kd::fa::ParseResult parsed = kd::fa::parse_formula(text);
  if (const auto* err = std::get_if<kd::fa::FormulaError>(&parsed)) {
    // An error points into the text (or just past its end) and says what is wrong.
    check(err->position <= size && !err->message.empty() && !err->display().empty());
    return 0;
  }
  // What parses also tokenizes.
  check(std::holds_alternative<std::vector<kd::fa::Token>>(tokens));
  const kd::fa::Expr& tree = std::get<kd::fa::Expr>(parsed);
  (void)kd::fa::check_calls(tree);
  std::vector<std::string> refs;
  kd::fa::collect_ratio_refs(tree, refs);
  check(kd::fa::clone_expr(tree) == tree);
  // Parsing is a function of the text.
  check(std::get<kd::fa::Expr>(kd::fa::parse_formula(text)) == tree);
  return 0;
}
