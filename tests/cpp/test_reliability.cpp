// Regression cases of the reliability checks (fuzzing, sanitizers) that only C++ reaches.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fa/expr.hpp"

namespace {

using kd::fa::FormulaError;
using kd::fa::parse_formula;

std::string nested(std::size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST(FormulaNesting, DeepNestingIsRefusedBeforeTheStackRunsOut) {
  // 255 parentheses around a number: 256 levels, the most a formula may nest.
  EXPECT_TRUE(std::holds_alternative<kd::fa::Expr>(parse_formula(nested(255))));
  const auto too_deep = parse_formula(nested(256));
  ASSERT_TRUE(std::holds_alternative<FormulaError>(too_deep));
  EXPECT_EQ(std::get<FormulaError>(too_deep), (FormulaError{"biểu thức lồng quá sâu", 256}));
  // Far beyond that (the fuzzer's find overflowed the stack): the same refusal, no crash.
  for (const std::string& text : {nested(200000), std::string(200000, '-') + "1",
                                  "-" + std::string(3000, '(') + "year_ago(" + std::string(3000, '(')}) {
    const auto parsed = parse_formula(text);
    ASSERT_TRUE(std::holds_alternative<FormulaError>(parsed));
    EXPECT_EQ(std::get<FormulaError>(parsed).message, "biểu thức lồng quá sâu");
  }
  // Nesting through calls counts the same way.
  std::string calls;
  for (int i = 0; i < 300; ++i) calls += "opt(";
  calls += "1" + std::string(300, ')');
  ASSERT_TRUE(std::holds_alternative<FormulaError>(parse_formula(calls)));
}

TEST(FormulaNesting, LongFlatFormulasStillParse) {
  // Sums and products repeat without nesting.
  std::string text = "1";
  for (int i = 0; i < 1000; ++i) text += " + 2 * 3";
  EXPECT_TRUE(std::holds_alternative<kd::fa::Expr>(parse_formula(text)));
}

}  // namespace
