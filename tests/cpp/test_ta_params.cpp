#include <gtest/gtest.h>

#include "common/error.hpp"
#include "ta/dispatch.hpp"
#include "ta/params.hpp"
#include "ta/table.hpp"

namespace {

const kd::ta::IndicatorSpec& row(std::string_view name) {
  const auto* r = kd::ta::find_indicator(name);
  EXPECT_NE(r, nullptr) << name;
  return *r;
}

// Reading a parameter the row does not declare, or a default in the wrong kind, is a fault of
// the module, not of the caller: no input reaches these.
TEST(TaParams, UndeclaredNamesAndWrongDefaultKindsAreInternalFaults) {
  EXPECT_THROW(kd::ta::declared_default_number(row("sma"), "width"), kd::InternalFault);
  EXPECT_THROW(kd::ta::declared_default_number(row("vwap"), "anchor"), kd::InternalFault);
  EXPECT_THROW(kd::ta::declared_default_int(row("bbands"), "std"), kd::InternalFault);
  EXPECT_THROW(kd::ta::declared_default_text(row("sma"), "length"), kd::InternalFault);
  EXPECT_THROW(kd::ta::param_int({}, row("obv"), "length", 1), kd::InternalFault);
}

TEST(TaParams, EomDivisorDefaultIsAnInteger) {
  const auto d = kd::ta::declared_default_number(row("eom"), "divisor");
  EXPECT_TRUE(d.is_int());
  EXPECT_EQ(d.as_float(), 1e8);
}

TEST(TaParams, InputColumnAfterTheCheckIsAnInternalFault) {
  kd::ta::TaInputs in;
  EXPECT_THROW(kd::ta::input_column(in, "close"), kd::InternalFault);
  auto missing = kd::ta::require_input(in, "Close");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "thiếu cột đầu vào `Close`");
}

TEST(TaParams, PivotMethodCodes) {
  EXPECT_EQ(kd::ta::pivot_method_code("traditional"), 0);
  EXPECT_EQ(kd::ta::pivot_method_code("fibonacci"), 1);
  EXPECT_EQ(kd::ta::pivot_method_code("camarilla"), 5);
  EXPECT_EQ(kd::ta::pivot_method_code("Fibonacci"), kd::ta::kUnknownPivotMethod);
  EXPECT_EQ(kd::ta::pivot_method_code("woodie "), kd::ta::kUnknownPivotMethod);
}

TEST(TaParams, EveryRowHasAComputeFunctionAndKnownColumns) {
  ASSERT_EQ(kd::ta::INDICATOR_TABLE.size(), 58u);
  for (const auto& r : kd::ta::INDICATOR_TABLE) {
    EXPECT_NE(r.compute, nullptr) << r.name;
    for (auto col : r.inputs) {
      EXPECT_TRUE(col == "open" || col == "high" || col == "low" || col == "close" || col == "volume" ||
                  col == "group")
          << r.name << " " << col;
    }
  }
}

}  // namespace
