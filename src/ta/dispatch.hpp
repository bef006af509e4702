// Pieces the compute functions share: input columns, the row count and the no-result tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "ta/engine.hpp"
#include "ta/table.hpp"

namespace kd::ta {

// The named column ("thiếu cột đầu vào `{}`" when it is absent or the name is not a column).
Result<std::span<const double>> require_input(const TaInputs& in, std::string_view column);
// The named column of an indicator whose inputs require_input has passed (internal fault if not).
std::span<const double> input_column(const TaInputs& in, std::string_view column);
// n: the common length of the present columns (0 when none is present).
std::size_t row_count(const TaInputs& in);

// No-result tests compare the row count with sums and products of caller-given counts. They are
// formed in 128 bits, where no sum of a few 64-bit counts can wrap, so a huge parameter still
// gives "too few rows" rather than a wrapped, small bound.
using WideCount = unsigned __int128;
inline WideCount wide(std::uint64_t v) noexcept { return v; }
inline bool rows_below(std::size_t n, WideCount need) noexcept { return WideCount{n} < need; }
inline bool rows_at_most(std::size_t n, WideCount bound) noexcept { return WideCount{n} <= bound; }

// Method text of `pivots` to its code (traditional 0 ... camarilla 5), 255 for any other text.
std::uint8_t pivot_method_code(std::string_view method) noexcept;
inline constexpr std::uint8_t kUnknownPivotMethod = 255;

// The internal fault of an indicator whose routine is not in this build yet.
[[noreturn]] void not_built_yet(const IndicatorSpec& row);

}  // namespace kd::ta
