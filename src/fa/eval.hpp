// Evaluation of compiled ratio formulas for one company at one period. Every node gives a value or
// the reason it has none; the first reason met, in a fixed order, is the reason of the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fa/expr.hpp"
#include "fa/inputs.hpp"
#include "fa/periods.hpp"
#include "fa/profiles.hpp"
#include "fa/registry.hpp"

namespace kd::fa {

enum class Reason : std::uint8_t {
  None = 0,  // a value
  InsufficientHistory,
  ZeroDenominator,
  NotApplicable,
  MissingMarket,
  MissingInput,
};

// A value (which arithmetic may have made infinite or NaN), or a reason; MissingInput names the
// item.
struct EvalResult {
  Reason reason = Reason::None;
  double value = 0.0;
  std::string item;

  static EvalResult of(double v) { return {Reason::None, v, {}}; }
  static EvalResult because(Reason r) { return {r, 0.0, {}}; }
  static EvalResult missing_input(std::string_view id) {
    return {Reason::MissingInput, 0.0, std::string(id)};
  }
  bool has_value() const noexcept { return reason == Reason::None; }
};

// "INSUFFICIENT_HISTORY", ..., "MISSING_INPUT:<item>"; empty for a value.
std::string reason_text(const EvalResult& r);

enum class Frequency : std::uint8_t { Year = 0, Quarter = 1 };

enum class AccumMode : std::uint8_t { End = 0, Flow = 1, Avg = 2, Single = 3 };

struct RatioContext {
  PeriodKey period;
  const FaInputs& inputs;
  const RatioRegistry& registry;
  const Profile& profile;         // effective settings, overrides applied
  std::string_view profile_name;  // the name the compiled formulas are chosen by
  Frequency frequency;
  std::vector<std::optional<EvalResult>> memo;  // by ratio index; empty at the start of a period
};

EvalResult eval_ratio(RatioContext& ctx, std::string_view id);
EvalResult eval_expr(const Expr& node, RatioContext& ctx, const PeriodKey& cursor, AccumMode mode);
EvalResult item_value(const FaInputs& inputs, const Profile& profile, std::string_view id,
                      const PeriodKey& cursor, AccumMode mode);
EvalResult lookup_item(const StatementTable& table, std::string_view id, const PeriodKey& cursor);

// The cursor one step back: a year row or annual year by a year, a quarter by a quarter.
PeriodKey step_back(const PeriodKey& cursor) noexcept;
// The cursor a year back: four steps for a quarter or a year row of the quarterly table.
PeriodKey year_back(const PeriodKey& cursor) noexcept;

std::int32_t snapshot_day(const RatioContext& ctx) noexcept;

struct MarketRow {
  double close;
  double shares;
};
// The last row on or before the earlier of `day` and as_of; MissingMarket when there is none or
// its close or shares is NaN.
std::optional<MarketRow> market_at(const std::optional<MarketData>& market, std::int32_t day);

}  // namespace kd::fa
