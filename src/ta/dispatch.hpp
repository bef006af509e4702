// What every indicator shares on its way in: compute_indicator (engine.hpp) checks the name, the
// parameter names, the columns and then every parameter value, in table order, against its row's
// bound; the row's compute function then gets one Call holding the result of those checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

// A number parameter in the kind the caller gave it (int or float; the declared default's kind
// when absent). Computations use as_float(); result names print it in its kind.
struct NumberParam {
  std::variant<std::int64_t, double> value;

  bool is_int() const noexcept { return value.index() == 0; }
  double as_float() const noexcept {
    return is_int() ? static_cast<double>(std::get<0>(value)) : std::get<1>(value);
  }
};

// One parameter after its check: a count (kCount, kCountFrom2), a number (kPositive,
// kUnitInterval) or a text (kText, kChoice, with the position of the choice).
struct CheckedParam {
  std::variant<std::uint64_t, NumberParam, std::string> value;
  std::size_t choice = 0;
};

// "tham số `{name}` không hợp lệ: {reason}"
TaError invalid_param(std::string_view name, std::string_view reason);

// The value of the call for `spec`, checked against its bound (an absent key takes the declared
// default, which goes through the same check), or the error naming the first reason it fails.
Result<CheckedParam> check_param(const ParamMap& params, const ParamSpec& spec);

// One checked call of one indicator, as its compute function sees it. Asking for a column the row
// does not require, or for a parameter it does not declare or in another kind, is an internal
// fault of the module: no input reaches it.
class Call {
 public:
  Call(const IndicatorSpec& row, const TaInputs& inputs, std::array<CheckedParam, kMaxParams> params) noexcept
      : row_(row), inputs_(inputs), params_(std::move(params)) {}

  // A column the row requires.
  std::span<const double> column(std::string_view name) const;
  // A count parameter (>= 1, or >= 2 by its bound).
  std::uint64_t count(std::string_view name) const;
  // A number parameter in the kind it was given.
  const NumberParam& number(std::string_view name) const;
  // A text parameter, and for a choice its position in the row's choices.
  const std::string& text(std::string_view name) const;
  std::size_t choice(std::string_view name) const;

 private:
  const CheckedParam& param(std::string_view name, std::size_t kind) const;

  const IndicatorSpec& row_;
  const TaInputs& inputs_;
  std::array<CheckedParam, kMaxParams> params_;  // in the row's order
};

// Marks an indicator's routine: the function its compute function calls. Called from one place,
// a routine with internal linkage would be inlined there whatever its size; compiled on its own,
// the large ones measured faster (vwap by 15%), and each keeps the code it was tuned and checked in.
#define KD_ROUTINE __attribute__((noinline))

// No-result tests compare the row count with sums and products of caller-given counts. They are
// formed in 128 bits, where no sum of a few 64-bit counts can wrap, so a huge parameter still
// gives "too few rows" rather than a wrapped, small bound.
using WideCount = unsigned __int128;
inline WideCount wide(std::uint64_t v) noexcept { return v; }
inline bool rows_below(std::size_t n, WideCount need) noexcept { return WideCount{n} < need; }
inline bool rows_at_most(std::size_t n, WideCount bound) noexcept { return WideCount{n} <= bound; }

}  // namespace kd::ta
