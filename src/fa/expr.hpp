// The ratio formula language: a formula text becomes an expression tree, whose calls can be
// checked against the function table and whose ratio references can be listed. Pure functions,
// no state; the registry compiles every formula once and the evaluator walks the trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd::fa {

enum class BinaryOp : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };

// "+", "-", "*" or "/".
std::string_view binary_op_text(BinaryOp op) noexcept;

enum class ExprKind : std::uint8_t { Number, Text, Item, RatioRef, DefineRef, Neg, Binary, Call };

// One node of an expression tree. A node owns its children by value, so copies are deep and a
// tree is freed as a whole.
struct Expr {
  ExprKind kind = ExprKind::Number;
  double number = 0.0;          // Number
  BinaryOp op = BinaryOp::Add;  // Binary
  std::string text;             // Text: the literal; Item, RatioRef, DefineRef: the id; Call: the name
  std::vector<Expr> args;       // Neg: {child}; Binary: {left, right}; Call: the arguments

  static Expr make_number(double v);
  static Expr make_text(std::string s);
  static Expr make_item(std::string id);
  static Expr make_ratio_ref(std::string id);
  static Expr make_define_ref(std::string id);
  static Expr make_neg(Expr child);
  static Expr make_binary(BinaryOp op, Expr left, Expr right);
  static Expr make_call(std::string name, std::vector<Expr> args);

  const Expr& child() const { return args[0]; }  // Neg
  const Expr& left() const { return args[0]; }   // Binary
  const Expr& right() const { return args[1]; }  // Binary

  friend bool operator==(const Expr&, const Expr&) = default;
};

// A bare name is an item, a ratio reference or a define name by its first three characters.
Expr classify_name(std::string name);

struct Token {
  enum class Kind : std::uint8_t { Number, Text, Name, Punct };
  Kind kind = Kind::Punct;
  std::size_t position = 0;  // byte offset of the token's first character
  double number = 0.0;       // Number
  std::string text;          // Text: the bytes between the quotes; Name: the name
  char punct = 0;            // Punct: one of + - * / ( ) ,
};

struct FormulaError {
  std::string message;
  std::size_t position = 0;  // byte offset into the formula text

  // "{message} (vị trí {position})"
  std::string display() const;
  friend bool operator==(const FormulaError&, const FormulaError&) = default;
};

using TokenizeResult = std::variant<std::vector<Token>, FormulaError>;
using ParseResult = std::variant<Expr, FormulaError>;

// The first stage of parse_formula: the whole text as tokens, or the first lexical error.
TokenizeResult tokenize_formula(std::string_view text);

// The text is taken unchanged (no trimming); error positions are byte offsets into it.
ParseResult parse_formula(std::string_view text);

struct FormulaFunction {
  std::string_view name;
  std::size_t arity;
};

// Every function a formula may call, matched by exact name; the evaluator gives each its meaning.
inline constexpr FormulaFunction FORMULA_FUNCTIONS[] = {
    {"flow", 1},       {"avg", 1},           {"end", 1},    {"single", 1},       {"prior", 1},
    {"year_ago", 1},   {"pos", 1},           {"nonneg", 1}, {"opt", 1},          {"mag", 1},
    {"div", 2},        {"min", 2},           {"max", 2},    {"by_frequency", 2}, {"days_in_year", 0},
    {"market_cap", 0}, {"valuation_cap", 0}, {"price", 0},  {"shares", 0},
};

const FormulaFunction* find_formula_function(std::string_view name) noexcept;

// Success (no value), or the first problem found depth-first, as message text without position.
std::optional<std::string> check_calls(const Expr& e);

// Appends the RatioRef ids of the tree that `out` does not hold yet, in order of first
// appearance (left before right, arguments in order).
void collect_ratio_refs(const Expr& e, std::vector<std::string>& out);

Expr clone_expr(const Expr& e);

}  // namespace kd::fa
