/*
 * Turns formula text into an expression tree in two passes. tokenize_formula splits the bytes into
 * numbers, names, quoted texts and punctuation, and a recursive-descent Parser builds nodes
 * through the Expr factory functions, with classify_name deciding what a bare name refers to. Both
 * passes stop at the first error and return it as a FormulaError carrying a byte offset.
 * check_calls and collect_ratio_refs then walk a finished tree, and check_calls looks each call up
 * in FORMULA_FUNCTIONS.
 */
#include "fa/expr.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

namespace kd::fa {

std::string_view binary_op_text(BinaryOp op) noexcept {
  switch (op) {
    case BinaryOp::Add:
      return "+";
    case BinaryOp::Sub:
      return "-";
    case BinaryOp::Mul:
      return "*";
    case BinaryOp::Div:
      return "/";
  }
  return "?";
}

Expr Expr::make_number(double v) {
  Expr e;
  e.kind = ExprKind::Number;
  e.number = v;
  return e;
}

Expr Expr::make_text(std::string s) {
  Expr e;
  e.kind = ExprKind::Text;
  e.text = std::move(s);
  return e;
}

Expr Expr::make_item(std::string id) {
  Expr e;
  e.kind = ExprKind::Item;
  e.text = std::move(id);
  return e;
}

Expr Expr::make_ratio_ref(std::string id) {
  Expr e;
  e.kind = ExprKind::RatioRef;
  e.text = std::move(id);
  return e;
}

Expr Expr::make_define_ref(std::string id) {
  Expr e;
  e.kind = ExprKind::DefineRef;
  e.text = std::move(id);
  return e;
}

Expr Expr::make_neg(Expr child) {
  Expr e;
  e.kind = ExprKind::Neg;
  e.args.push_back(std::move(child));
  return e;
}

Expr Expr::make_binary(BinaryOp op, Expr left, Expr right) {
  Expr e;
  e.kind = ExprKind::Binary;
  e.op = op;
  e.args.reserve(2);
  e.args.push_back(std::move(left));
  e.args.push_back(std::move(right));
  return e;
}

Expr Expr::make_call(std::string name, std::vector<Expr> args) {
  Expr e;
  e.kind = ExprKind::Call;
  e.text = std::move(name);
  e.args = std::move(args);
  return e;
}

Expr classify_name(std::string name) {
  // substr clamps to the name's length, so a name shorter than three characters never matches and
  // becomes a define reference. The test is case-sensitive: "IS_X" is an item, "RT_X" a ratio
  // reference, and "is_x" a define reference.
  std::string_view p = std::string_view(name).substr(0, 3);
  if (name.size() >= 3 && (p == "IS_" || p == "BS_" || p == "CF_" || p == "NT_")) {
    return Expr::make_item(std::move(name));
  }
  if (name.size() >= 3 && p == "RT_") return Expr::make_ratio_ref(std::move(name));
  return Expr::make_define_ref(std::move(name));
}

std::string FormulaError::display() const { return message + " (vị trí " + std::to_string(position) + ")"; }

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Exactly these five; vertical tab and non-ASCII spaces are characters that start no token.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The character starting at `i`, for quoting in a message: a whole UTF-8 sequence when the bytes
// form one, otherwise U+FFFD so that messages stay valid UTF-8.
std::string char_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // Continuation bytes and the lead bytes 0xC0, 0xC1 and 0xF5..0xFF get no length, so len stays
  // zero for them.
  if (lead < 0x80)
    len = 1;
  else if (lead >= 0xC2 && lead <= 0xDF)
    len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    len = 4;
  // A sequence cut short by the end of the text, or holding a byte whose top bits are not 10, is
  // quoted as one replacement character.
  if (len == 0 || i + len > s.size()) return "\xEF\xBF\xBD";
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  }
  return std::string(s.substr(i, len));
}

// A run of digits and points (underscores already removed), read round-to-nearest. The run has
// no sign and no exponent, so a value out of range is either too large (rounds to infinity) or
// too small (rounds to zero).
std::optional<double> read_decimal(std::string_view run) {
  double v = 0.0;
  const char* first = run.data();
  const char* last = run.data() + run.size();
  // The fixed format takes digits with at most one point. In "1.2.3" parsing stops at the second
  // point, so ptr falls short of last and the run is refused.
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::fixed);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Without a point, find gives npos and the whole run is the integer part. A nonzero integer
    // digit means the value overflowed to infinity, while an all-zero integer part, as in 0.000…1,
    // means it underflowed to 0.0.
    const std::string_view int_part = run.substr(0, run.find('.'));
    const bool large = std::any_of(int_part.begin(), int_part.end(), [](char c) { return c != '0'; });
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

TokenizeResult tokenize_formula(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_blank(c)) {
      ++i;
      continue;
    }
    Token t;
    t.position = i;
    // A point starts a number only before a digit, so ".5" is a number and a lone "." falls to the
    // invalid-character branch.
    if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(static_cast<unsigned char>(s[i + 1])))) {
      std::string run;
      std::size_t j = i;
      // Points and underscores are taken into the run wherever they sit. "1_000.5" reads as
      // 1000.5, and "1..2" is taken whole and then refused at the run's start.
      while (j < n && (is_digit(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '_')) {
        if (s[j] != '_') run.push_back(s[j]);
        ++j;
      }
      auto v = read_decimal(run);
      if (!v) return FormulaError{"số không hợp lệ `" + run + "`", i};
      t.kind = Token::Kind::Number;
      t.number = *v;
      i = j;
    } else if (is_alpha(c) || c == '_') {
      std::size_t j = i;
      while (j < n && (is_alpha(static_cast<unsigned char>(s[j])) ||
                       is_digit(static_cast<unsigned char>(s[j])) || s[j] == '_'))
        ++j;
      t.kind = Token::Kind::Name;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '\'' || c == '"') {
      // There is no escape sequence. The text ends at the next quote of the same kind, so the
      // other kind may appear inside.
      const std::size_t close = s.find(static_cast<char>(c), i + 1);
      if (close == std::string_view::npos) return FormulaError{"chuỗi chưa đóng", i};
      t.kind = Token::Kind::Text;
      t.text = std::string(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '(' || c == ')' || c == ',') {
      t.kind = Token::Kind::Punct;
      t.punct = static_cast<char>(c);
      ++i;
    } else {
      return FormulaError{"ký tự không hợp lệ `" + char_at(s, i) + "`", i};
    }
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// Parentheses, calls and unary minus nest by recursion, here and in every walk over the tree;
// far deeper than any formula needs, a text is refused before the stack runs out.
constexpr std::size_t kMaxNesting = 256;

// One function per precedence level: sum handles + and -, product handles * and /, and primary
// handles the rest. Each loop folds to the left, so "a-b-c" becomes (a-b)-c. A failing step stores
// err_ through fail, and every caller passes the nullopt up, so the first error is the one
// reported.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::size_t text_len) : toks_(std::move(tokens)), len_(text_len) {}

  ParseResult parse_all() {
    auto e = sum();
    if (!e) return std::move(err_);
    // Tokens left over mean the expression ended early, as in "1 2", which is reported at the
    // second token.
    if (at_ < toks_.size()) return FormulaError{"thừa ký tự sau biểu thức", toks_[at_].position};
    return std::move(*e);
  }

 private:
  std::vector<Token> toks_;
  std::size_t len_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  FormulaError err_;

  // Counts one level of nesting for as long as it lives.
  struct Nested {
    std::size_t& depth;
    explicit Nested(std::size_t& d) : depth(++d) {}
    ~Nested() { --depth; }
  };

  bool is_punct(char p) const {
    return at_ < toks_.size() && toks_[at_].kind == Token::Kind::Punct && toks_[at_].punct == p;
  }
  std::size_t here() const { return at_ < toks_.size() ? toks_[at_].position : len_; }
  std::nullopt_t fail(std::string message) {
    err_ = FormulaError{std::move(message), here()};
    return std::nullopt;
  }

  std::optional<Expr> sum() {
    auto left = product();
    if (!left) return std::nullopt;
    while (is_punct('+') || is_punct('-')) {
      const BinaryOp op = toks_[at_].punct == '+' ? BinaryOp::Add : BinaryOp::Sub;
      ++at_;
      auto right = product();
      if (!right) return std::nullopt;
      left = Expr::make_binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  std::optional<Expr> product() {
    auto left = primary();
    if (!left) return std::nullopt;
    while (is_punct('*') || is_punct('/')) {
      const BinaryOp op = toks_[at_].punct == '*' ? BinaryOp::Mul : BinaryOp::Div;
      ++at_;
      auto right = primary();
      if (!right) return std::nullopt;
      left = Expr::make_binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  std::optional<Expr> primary() {
    if (at_ >= toks_.size()) return fail("thiếu biểu thức");
    // Only primary counts depth, and it is re-entered only through parentheses, call arguments and
    // unary minus, so a flat sum like 1+2+3 stays at depth one.
    const Nested level(depth_);
    if (depth_ > kMaxNesting) return fail("biểu thức lồng quá sâu");
    Token& t = toks_[at_];
    switch (t.kind) {
      case Token::Kind::Number:
        ++at_;
        return Expr::make_number(t.number);
      case Token::Kind::Text:
        ++at_;
        return Expr::make_text(std::move(t.text));
      case Token::Kind::Name: {
        std::string name = std::move(t.text);
        ++at_;
        // A name followed by a parenthesis is a call. Whether the function exists and takes that
        // many arguments is left to check_calls.
        if (!is_punct('(')) return classify_name(std::move(name));
        ++at_;
        std::vector<Expr> args;
        if (is_punct(')')) {
          ++at_;
          return Expr::make_call(std::move(name), std::move(args));
        }
        // Each argument is a full sum. A trailing comma, as in f(a,), fails inside sum because ")"
        // starts no expression.
        for (;;) {
          auto a = sum();
          if (!a) return std::nullopt;
          args.push_back(std::move(*a));
          if (!is_punct(',')) break;
          ++at_;
        }
        if (!is_punct(')')) return fail("thiếu `,` hoặc `)`");
        ++at_;
        return Expr::make_call(std::move(name), std::move(args));
      }
      case Token::Kind::Punct:
        // Unary minus takes a primary rather than a product, so it binds tighter than * and /.
        // "-a*b" is (-a)*b, and "--2" nests two Neg nodes.
        if (t.punct == '-') {
          ++at_;
          auto inner = primary();
          if (!inner) return std::nullopt;
          return Expr::make_neg(std::move(*inner));
        }
        if (t.punct == '(') {
          ++at_;
          auto inner = sum();
          if (!inner) return std::nullopt;
          if (!is_punct(')')) return fail("thiếu `)`");
          ++at_;
          // Parentheses leave no node of their own; the grouping lives only in the tree's shape.
          return inner;
        }
        return fail("thiếu biểu thức");
    }
    return fail("thiếu biểu thức");
  }
};

}  // namespace

ParseResult parse_formula(std::string_view text) {
  auto toks = tokenize_formula(text);
  if (auto* e = std::get_if<FormulaError>(&toks)) return std::move(*e);
  Parser p(std::get<std::vector<Token>>(std::move(toks)), text.size());
  return p.parse_all();
}

const FormulaFunction* find_formula_function(std::string_view name) noexcept {
  for (const auto& f : FORMULA_FUNCTIONS) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Problems are found in walk order. For a call, an unknown name is reported before a wrong
// argument count, and both before anything inside its arguments.
std::optional<std::string> check_calls(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Binary:
    case ExprKind::Neg:
      for (const Expr& c : e.args) {
        if (auto m = check_calls(c)) return m;
      }
      return std::nullopt;
    case ExprKind::Call: {
      const FormulaFunction* f = find_formula_function(e.text);
      if (!f) return "không có hàm `" + e.text + "`";
      if (f->arity != e.args.size()) {
        return "hàm `" + e.text + "` nhận " + std::to_string(f->arity) + " tham số, có " +
               std::to_string(e.args.size());
      }
      for (const Expr& c : e.args) {
        if (auto m = check_calls(c)) return m;
      }
      return std::nullopt;
    }
    // Any DefineRef still in the tree makes the check fail, so define names must be replaced
    // before a tree can pass.
    case ExprKind::DefineRef:
      return "không có định nghĩa `" + e.text + "`";
    case ExprKind::Text:
      // No function takes text and a literal has no value of its own.
      return "chuỗi `" + e.text + "` không dùng được trong công thức";
    case ExprKind::Number:
    case ExprKind::Item:
    case ExprKind::RatioRef:
      return std::nullopt;
  }
  return std::nullopt;
}

// RatioRef nodes have no children, so the walk stops there, and the linear find keeps each id
// once.
void collect_ratio_refs(const Expr& e, std::vector<std::string>& out) {
  if (e.kind == ExprKind::RatioRef) {
    if (std::find(out.begin(), out.end(), e.text) == out.end()) out.push_back(e.text);
    return;
  }
  for (const Expr& c : e.args) collect_ratio_refs(c, out);
}

// The defaulted copy copies args recursively, so the result shares no nodes with e.
Expr clone_expr(const Expr& e) { return e; }

}  // namespace kd::fa
