// The ratio formula language: tokenizer and parser errors with their byte positions, tree shapes,
// call checks and ratio reference lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fa/expr.hpp"

namespace {

using kd::fa::BinaryOp;
using kd::fa::Expr;
using kd::fa::ExprKind;
using kd::fa::FormulaError;

// Returns the parsed tree. On a parse error it records a non-fatal failure that shows the error's
// display text, then returns a default Expr, so the test keeps running and the comparisons that
// follow fail on their own.
Expr parsed(std::string_view text) {
  auto r = kd::fa::parse_formula(text);
  if (auto* e = std::get_if<FormulaError>(&r)) {
    ADD_FAILURE() << "`" << text << "` did not parse: " << e->display();
    return Expr{};
  }
  return std::get<Expr>(std::move(r));
}

// Works like parsed in reverse: it returns the error, or records a failure and returns a default
// FormulaError when the text unexpectedly parses.
FormulaError error_of(std::string_view text) {
  auto r = kd::fa::parse_formula(text);
  if (!std::holds_alternative<FormulaError>(r)) {
    ADD_FAILURE() << "`" << text << "` parsed, an error was expected";
    return {};
  }
  return std::get<FormulaError>(r);
}

// Shorthands for building the expected trees. bin moves both operands into the new node.
Expr num(double v) { return Expr::make_number(v); }
Expr bin(BinaryOp op, Expr a, Expr b) { return Expr::make_binary(op, std::move(a), std::move(b)); }

// Each case gives the input, the exact message and the byte offset where the error is reported.
// Errors found at end of input point one past the last byte: for "   " that is 3. A missing `)`
// points at the stray token, so "(1 2" gives 3. An invalid number points at its first byte and is
// quoted with its underscores removed. For "1e5" the exponent is not part of the number, so `e5`
// at byte 1 is left over.
TEST(FormulaParse, ErrorMessagesAndPositions) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t position;
  };
  const Case cases[] = {
      {"", "thiếu biểu thức", 0},
      {"   ", "thiếu biểu thức", 3},
      {"(1", "thiếu `)`", 2},
      {"(1 2", "thiếu `)`", 3},
      {"1 +", "thiếu biểu thức", 3},
      {"1.2.3", "số không hợp lệ `1.2.3`", 0},
      {"2 * 1_2.3_.4", "số không hợp lệ `12.3.4`", 4},
      {"..5", "ký tự không hợp lệ `.`", 0},
      {"1 + .", "ký tự không hợp lệ `.`", 4},
      {"2x", "thừa ký tự sau biểu thức", 1},
      {"1e5", "thừa ký tự sau biểu thức", 1},
      {"1 2", "thừa ký tự sau biểu thức", 2},
      {"(1))", "thừa ký tự sau biểu thức", 3},
      // Tokenizing ends before parsing starts: the missing operand is never reported.
      {"1 + * x + 'abc", "chuỗi chưa đóng", 10},
      {"\"ab'", "chuỗi chưa đóng", 0},
      {"min(1 2)", "thiếu `,` hoặc `)`", 6},
      {"min(1, 2", "thiếu `,` hoặc `)`", 8},
      {"min(1,)", "thiếu biểu thức", 6},
      {"min(,1)", "thiếu biểu thức", 4},
      {"1\v+ 2", "ký tự không hợp lệ `\v`", 1},
      {"a + \xC4\x91", "ký tự không hợp lệ `\xC4\x91`", 4},  // đ, quoted whole
      {"1\xC2\xA0+ 2", "ký tự không hợp lệ `\xC2\xA0`", 1},  // no-break space is no blank
      {"1 + \xFF", "ký tự không hợp lệ `\xEF\xBF\xBD`", 4},  // a stray byte is shown as U+FFFD
      {"* 2", "thiếu biểu thức", 0},
      {")", "thiếu biểu thức", 0},
      {"-", "thiếu biểu thức", 1},
      {"f(", "thiếu biểu thức", 2},
  };
  // Message and position are checked separately, and each failure shows the input text.
  for (const auto& c : cases) {
    FormulaError e = error_of(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.position, c.position) << c.text;
  }
}

// display() appends the position after the message, in parentheses, in the form shown.
TEST(FormulaParse, ErrorDisplay) {
  EXPECT_EQ(error_of("").display(), "thiếu biểu thức (vị trí 0)");
  EXPECT_EQ(error_of("(1").display(), "thiếu `)` (vị trí 2)");
}

// A number may lack digits before or after the point, and underscores are dropped wherever they
// stand after the first digit, even doubled or next to the point. So "1_2._5" reads as 12.5.
TEST(FormulaParse, NumberLiterals) {
  const std::pair<const char*, double> cases[] = {
      {"12", 12.0},
      {"0.5", 0.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"2_50.5", 250.5},
      {"1_2._5", 12.5},
      {"1__0", 10.0},
      {"0.1", 0.1},
      {"4.679", 4.679},
      // Round to nearest: the halfway case between 2^53 and 2^53 + 2 goes to the even mantissa.
      {"9007199254740993", 9007199254740992.0},
  };
  // EXPECT_EQ on doubles is exact, so each case needs the correctly rounded double; "0.1" must
  // equal the literal 0.1 bit for bit.
  for (auto [text, want] : cases) {
    Expr e = parsed(text);
    EXPECT_EQ(e.kind, ExprKind::Number) << text;
    EXPECT_EQ(e.number, want) << text;
  }
}

// huge is 1 followed by 400 zeros (10^400), above the largest double, so it becomes +infinity.
// tiny is 10^-401, below the smallest subnormal, so it becomes zero. The signbit check requires
// that zero to be +0, not -0.
TEST(FormulaParse, NumbersBeyondTheFloatRangeRoundToInfinityOrZero) {
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(parsed(huge).number, std::numeric_limits<double>::infinity());
  Expr z = parsed(tiny);
  EXPECT_EQ(z.number, 0.0);
  EXPECT_FALSE(std::signbit(z.number));
  // A value that rounds down to the largest double is in range.
  EXPECT_EQ(parsed("17976931348623157" + std::string(292, '0')).number, std::numeric_limits<double>::max());
}

// Binary operators of equal rank group to the left, * and / bind tighter than + and -, and each
// unary minus yields its own Neg node.
TEST(FormulaParse, PrecedenceAndAssociativity) {
  // A leading minus binds to its operand before a following multiplication.
  EXPECT_EQ(parsed("-2 * 3"), bin(BinaryOp::Mul, Expr::make_neg(num(2)), num(3)));
  // Left grouping: (8 / 4) / 2, which is 1, not 8 / (4 / 2), which is 4.
  EXPECT_EQ(parsed("8 / 4 / 2"), bin(BinaryOp::Div, bin(BinaryOp::Div, num(8), num(4)), num(2)));
  EXPECT_EQ(parsed("2 - -3"), bin(BinaryOp::Sub, num(2), Expr::make_neg(num(3))));
  EXPECT_EQ(parsed("1 - 2 + 3"), bin(BinaryOp::Add, bin(BinaryOp::Sub, num(1), num(2)), num(3)));
  EXPECT_EQ(parsed("1 + 2 * 3"), bin(BinaryOp::Add, num(1), bin(BinaryOp::Mul, num(2), num(3))));
  EXPECT_EQ(parsed("(1 + 2) * 3"), bin(BinaryOp::Mul, bin(BinaryOp::Add, num(1), num(2)), num(3)));
  // Two minus signs give two nested Neg nodes. There is no separate decrement token.
  EXPECT_EQ(parsed("--1"), Expr::make_neg(Expr::make_neg(num(1))));
  EXPECT_EQ(parsed("2 * -x"), bin(BinaryOp::Mul, num(2), Expr::make_neg(Expr::make_define_ref("x"))));
}

// Tab, newline, form feed and carriage return are blanks just like space. The error table above
// shows that vertical tab and no-break space are refused.
TEST(FormulaParse, BlanksAreExactlyTheFiveAsciiOnes) {
  EXPECT_EQ(parsed("\t1\n+\f2\r"), bin(BinaryOp::Add, num(1), num(2)));
}

// The exact upper-case prefixes IS_, BS_, CF_ and NT_ make an Item, even when nothing follows the
// underscore. RT_ makes a RatioRef. Every other name is a DefineRef, including lower- or
// mixed-case prefixes and prefixes without the underscore ("RT", "ISX").
TEST(FormulaParse, NamesAreClassifiedByTheirFirstThreeCharacters) {
  const std::pair<const char*, ExprKind> cases[] = {
      {"IS_NET_REVENUE", ExprKind::Item}, {"BS_EQUITY", ExprKind::Item}, {"CF_X", ExprKind::Item},
      {"NT_GENERAL_CAR", ExprKind::Item}, {"IS_", ExprKind::Item},       {"RT_VALUE_PE", ExprKind::RatioRef},
      {"RT_", ExprKind::RatioRef},        {"is_x", ExprKind::DefineRef}, {"Rt_X", ExprKind::DefineRef},
      {"RT", ExprKind::DefineRef},        {"np", ExprKind::DefineRef},   {"_a1", ExprKind::DefineRef},
      {"ISX", ExprKind::DefineRef},
  };
  for (auto [text, kind] : cases) {
    Expr e = parsed(text);
    EXPECT_EQ(e.kind, kind) << text;
    // The node keeps the whole name as written, prefix included.
    EXPECT_EQ(e.text, text);
  }
}

// Blanks may stand between a function name and its parenthesis and around commas. Strings take
// either quote, and the other quote may appear inside without escaping.
TEST(FormulaParse, CallsAndTextLiterals) {
  EXPECT_EQ(parsed("min (1 , 2 )"), Expr::make_call("min", {num(1), num(2)}));
  EXPECT_EQ(parsed("min()"), Expr::make_call("min", {}));
  // An item written with parentheses is a call with the item's name.
  EXPECT_EQ(parsed("IS_X(1)"), Expr::make_call("IS_X", {num(1)}));
  EXPECT_EQ(parsed("'a\"b' + \"c'd\""), bin(BinaryOp::Add, Expr::make_text("a\"b"), Expr::make_text("c'd")));
  EXPECT_EQ(parsed("''"), Expr::make_text(""));
  EXPECT_EQ(parsed("div(flow(np), -avg(BS_A - 1))"),
            Expr::make_call("div", {Expr::make_call("flow", {Expr::make_define_ref("np")}),
                                    Expr::make_neg(Expr::make_call(
                                        "avg", {bin(BinaryOp::Sub, Expr::make_item("BS_A"), num(1))}))}));
}

// Positions count bytes, not characters. The tokens are "ab" at 0, "+" at 3 and the string at 5.
// The string's text is đ without its quotes, and đ takes two bytes, so the string covers bytes 5
// to 8 and "*" falls at 9. "1.5" starts at 10.
TEST(FormulaParse, TokenPositionsAreByteOffsets) {
  auto r = kd::fa::tokenize_formula("ab + 'đ'*1.5");
  ASSERT_TRUE(std::holds_alternative<std::vector<kd::fa::Token>>(r));
  const auto& toks = std::get<std::vector<kd::fa::Token>>(r);
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(toks[0].position, 0u);
  EXPECT_EQ(toks[1].position, 3u);
  EXPECT_EQ(toks[2].position, 5u);
  EXPECT_EQ(toks[2].text, "đ");
  EXPECT_EQ(toks[3].position, 9u);
  EXPECT_EQ(toks[4].position, 10u);
  EXPECT_EQ(toks[4].number, 1.5);
}

// check_calls walks the tree depth first and returns the first problem, or nullopt when there is
// none. A call's name and argument count are checked before its arguments, so foo(bar) reports
// foo. Left operands come before right ones, so "np + foo()" reports np. Function names are case
// sensitive, and any text literal is refused.
TEST(FormulaCheckCalls, FirstProblemDepthFirst) {
  struct Case {
    const char* text;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"div(flow(IS_A), avg(BS_B)) + RT_X * 2", std::nullopt},
      {"days_in_year()", std::nullopt},
      {"min()", "hàm `min` nhận 2 tham số, có 0"},
      {"min(flow(IS_A), div(1))", "hàm `div` nhận 2 tham số, có 1"},
      {"foo(bar)", "không có hàm `foo`"},  // the unknown function, not its define argument
      {"IS_X(1)", "không có hàm `IS_X`"},
      {"Flow(IS_A)", "không có hàm `Flow`"},
      {"price(1)", "hàm `price` nhận 0 tham số, có 1"},
      {"np + foo()", "không có định nghĩa `np`"},
      {"1 - -(IS_A + parent)", "không có định nghĩa `parent`"},
      {"opt('x')", "chuỗi `x` không dùng được trong công thức"},
  };
  // Each formula goes through parsed, so a formula that fails to parse shows up as its own
  // failure.
  for (const auto& c : cases) EXPECT_EQ(kd::fa::check_calls(parsed(c.text)), c.message) << c.text;
}

// Every entry of the function table, 19 in all, must accept a call with exactly its declared
// number of arguments.
TEST(FormulaCheckCalls, EveryTableFunctionWithItsArity) {
  ASSERT_EQ(std::size(kd::fa::FORMULA_FUNCTIONS), 19u);
  for (const auto& f : kd::fa::FORMULA_FUNCTIONS) {
    std::string call = std::string(f.name) + "(";
    // The first argument is written as "1" and each later one as ", 1". Arity 2 therefore gives
    // "f(1, 1)", and arity 0 gives "f()".
    for (std::size_t i = 0; i < f.arity; ++i) call += i ? ", 1" : "1";
    call += ")";
    EXPECT_EQ(kd::fa::check_calls(parsed(call)), std::nullopt) << call;
  }
}

// collect_ratio_refs appends each RatioRef id not yet in out and looks inside calls and negations.
// RT_B is already present, so it keeps first place and is not added again. The second RT_A is
// skipped. The Item IS_X and the define d are ignored.
TEST(FormulaRatioRefs, DistinctIdsInOrderOfFirstAppearance) {
  std::vector<std::string> out{"RT_B"};
  kd::fa::collect_ratio_refs(parsed("RT_A + div(RT_B, prior(RT_C)) - RT_A * -RT_D + IS_X + d"), out);
  EXPECT_EQ(out, (std::vector<std::string>{"RT_B", "RT_A", "RT_C", "RT_D"}));
}

// clone_expr makes a deep copy: editing the copy's children leaves the original's children
// unchanged.
TEST(FormulaClone, CopiesAreIndependent) {
  Expr a = parsed("div(IS_A, 2)");
  Expr b = kd::fa::clone_expr(a);
  EXPECT_EQ(a, b);
  b.args[0].text = "IS_B";
  b.args[1].number = 3;
  EXPECT_EQ(a.args[0].text, "IS_A");
  EXPECT_EQ(a.args[1].number, 2);
}

}  // namespace
