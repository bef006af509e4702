// The parameter checks of the table's bounds that Python cannot reach, and the faults of a compute
// function that asks its call for what its row does not declare.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ta/dispatch.hpp"
#include "ta/table.hpp"

namespace {

using kd::ta::ParamMap;

const kd::ta::IndicatorSpec& row(std::string_view name) {
  const auto* r = kd::ta::find_indicator(name);
  EXPECT_NE(r, nullptr) << name;
  return *r;
}

const kd::ta::ParamSpec& spec(std::string_view indicator, std::string_view name) {
  const auto& r = row(indicator);
  const std::size_t i = kd::ta::param_index(r, name);
  EXPECT_LT(i, r.params.size()) << indicator << " " << name;
  return r.params[i];
}

// A parameter the row does not declare, one read in another kind, or a column the row does not
// require is a fault of the module, not of the caller: no input reaches these.
TEST(TaParams, UndeclaredNamesWrongKindsAndColumnsNotRequiredAreInternalFaults) {
  const std::vector<double> close{1.0, 2.0, 3.0};
  kd::ta::TaInputs in;
  in.close = close;
  in.volume = close;
  std::array<kd::ta::CheckedParam, kd::ta::kMaxParams> params;
  params[0] = kd::ta::CheckedParam{std::uint64_t{14}};
  const kd::ta::Call call(row("sma"), in, params);
  EXPECT_EQ(call.count("length"), 14u);
  EXPECT_EQ(call.column("close").size(), 3u);
  EXPECT_THROW(call.count("width"), kd::InternalFault);
  EXPECT_THROW(call.number("length"), kd::InternalFault);
  EXPECT_THROW(call.text("length"), kd::InternalFault);
  EXPECT_THROW(call.column("volume"), kd::InternalFault);  // present, but sma does not read it
  EXPECT_THROW(call.column("Close"), kd::InternalFault);
}

TEST(TaParams, EomDivisorDefaultIsAnInteger) {
  auto d = kd::ta::check_param({}, spec("eom", "divisor"));
  ASSERT_TRUE(d);
  const auto& n = std::get<kd::ta::NumberParam>(d->value);
  EXPECT_TRUE(n.is_int());
  EXPECT_EQ(n.as_float(), 1e8);
}

TEST(TaParams, PivotMethodsAreChoicesInTheirOrder) {
  const struct {
    const char* method;
    std::size_t choice;
  } cases[] = {{"traditional", 0}, {"fibonacci", 1}, {"camarilla", 5}};
  for (const auto& c : cases) {
    auto p = kd::ta::check_param(ParamMap{{"method", std::string(c.method)}}, spec("pivots", "method"));
    ASSERT_TRUE(p) << c.method;
    EXPECT_EQ(p->choice, c.choice) << c.method;
  }
  EXPECT_EQ(kd::ta::check_param({}, spec("pivots", "method"))->choice, 0u);
  for (const char* other : {"Fibonacci", "woodie "}) {
    auto p = kd::ta::check_param(ParamMap{{"method", std::string(other)}}, spec("pivots", "method"));
    ASSERT_FALSE(p) << other;
    EXPECT_EQ(
        p.error().message,
        "tham số `method` không hợp lệ: chỉ nhận traditional, fibonacci, woodie, classic, demark, camarilla");
  }
}

TEST(TaParams, EveryRowHasAComputeFunctionKnownColumnsAndAnnotatedParameters) {
  ASSERT_EQ(kd::ta::INDICATOR_TABLE.size(), 58u);
  for (const auto& r : kd::ta::INDICATOR_TABLE) {
    EXPECT_NE(r.compute, nullptr) << r.name;
    for (auto col : r.inputs) {
      EXPECT_TRUE(col == "open" || col == "high" || col == "low" || col == "close" || col == "volume" ||
                  col == "group")
          << r.name << " " << col;
    }
    for (const auto& p : r.params) {
      const std::string_view a = kd::ta::annotation(p.bound);
      EXPECT_TRUE(a == "int" || a == "float" || a == "str") << r.name << " " << p.name;
    }
  }
}

TEST(TaParams, AMissingColumnIsReportedBeforeAParameterValue) {
  const auto out = kd::ta::compute_indicator("sma", {}, ParamMap{{"length", std::int64_t{0}}});
  ASSERT_TRUE(std::holds_alternative<kd::ta::TaError>(out));
  EXPECT_EQ(std::get<kd::ta::TaError>(out).message, "thiếu cột đầu vào `close`");
}

}  // namespace
