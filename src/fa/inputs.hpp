// One company's inputs to the ratio engine: its annual and quarterly statements and its daily
// market series. Built once per call by the frame, read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/text_hash.hpp"
#include "fa/periods.hpp"

namespace kd::fa {

using ItemColumns = std::unordered_map<std::string, std::vector<double>, TextHash, std::equal_to<>>;

struct StatementTable {
  std::vector<PeriodKey> periods;  // in the caller's order
  std::unordered_map<PeriodKey, std::size_t, PeriodKeyHash> period_index;
  ItemColumns items;  // one value per period; NaN marks a missing cell
};

struct MarketData {
  std::vector<std::int32_t> days;  // ascending; equal days keep their given order
  std::vector<double> close;
  std::vector<double> shares;
  std::int32_t as_of = 0;  // the last day the engine may look at
};

struct FaInputs {
  StatementTable annual;
  StatementTable quarterly;
  std::optional<MarketData> market_data;
  Template template_code = Template::DN;
};

// Refuses a period given twice (named in the given order) before a column whose length differs
// from the number of periods.
Result<StatementTable> build_statement_table(std::vector<PeriodKey> keys, ItemColumns columns);

// Sorts the rows stably by day; as_of defaults to the last day, or INT32_MAX without rows.
Result<MarketData> build_market_data(std::vector<std::int32_t> days, std::vector<double> close,
                                     std::vector<double> shares, std::optional<std::int32_t> as_of);

}  // namespace kd::fa
