/*
 * Validates and assembles the statement tables and the market series held by FaInputs. Each
 * builder returns a Result carrying the first input error instead of a partly built value.
 */
#include "fa/inputs.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace kd::fa {

Result<StatementTable> build_statement_table(std::vector<PeriodKey> keys, ItemColumns columns) {
  StatementTable t;
  t.period_index.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // emplace fails on a key already present. For keys 2022, 2023, 2022 the error names 2022 at
    // its second occurrence, and each row index is the key's position in the given order.
    if (!t.period_index.emplace(keys[i], i).second) {
      return DavivError::input_data("kỳ `" + period_text(keys[i]) + "` xuất hiện hai lần");
    }
  }
  for (const auto& [id, col] : columns) {
    if (col.size() != keys.size()) {
      return DavivError::input_data("chỉ tiêu `" + id + "` không đủ một giá trị cho mỗi kỳ");
    }
  }
  t.periods = std::move(keys);
  t.items = std::move(columns);
  return t;
}

Result<MarketData> build_market_data(std::vector<std::int32_t> days, std::vector<double> close,
                                     std::vector<double> shares, std::optional<std::int32_t> as_of) {
  if (close.size() != days.size() || shares.size() != close.size()) {
    return DavivError::input_data("giá và số cổ phiếu phải cùng độ dài với ngày");
  }
  const std::size_t n = days.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting an index array and then copying through it keeps each row's day, close and shares
  // together.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return days[a] < days[b]; });
  MarketData m;
  m.days.reserve(n);
  m.close.reserve(n);
  m.shares.reserve(n);
  for (std::size_t i : order) {
    m.days.push_back(days[i]);
    m.close.push_back(close[i]);
    m.shares.push_back(shares[i]);
  }
  if (as_of) {
    m.as_of = *as_of;
  } else {
    m.as_of = n == 0 ? std::numeric_limits<std::int32_t>::max() : m.days.back();
  }
  return m;
}

}  // namespace kd::fa
