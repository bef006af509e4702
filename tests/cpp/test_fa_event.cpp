// The usage event of fa_compute. The frame hands it on and keeps nothing the host can read back.
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "py/fa_event.hpp"

namespace {

// Only a–z change case: the whitespace around " Insurance" stays, "đ" is left as it is, and an
// empty template gives an empty dimension. The event always carries exactly one dimension, named
// `template`.
TEST(FaComputeEvent, TemplateDimensionUpperCasesAsciiLettersOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"dn", "DN"}, {"bank", "BANK"}, {" Insurance\t", " INSURANCE\t"}, {"đn", "đN"}, {"", ""},
  };
  for (auto [given, want] : cases) {
    // A null error pointer marks a successful call.
    const auto ev = kd::py::fa_compute_event(given, std::chrono::nanoseconds(5), nullptr);
    ASSERT_EQ(ev.dims.size(), 1u);
    EXPECT_EQ(ev.dims[0].first, "template");
    EXPECT_EQ(ev.dims[0].second, want) << given;
  }
}

// A success sets no feature and no size, and keeps the duration unchanged.
TEST(FaComputeEvent, OperationOutcomeDurationAndNoFeatureOrSize) {
  const auto ok = kd::py::fa_compute_event("DN", std::chrono::nanoseconds(1500), nullptr);
  EXPECT_EQ(ok.op, "fa.compute");
  EXPECT_EQ(ok.feature, "");
  EXPECT_FALSE(ok.size.has_value());
  EXPECT_EQ(ok.duration, std::chrono::nanoseconds(1500));
  EXPECT_TRUE(std::holds_alternative<kd::telemetry::OutcomeOk>(ok.outcome));

  const kd::DavivError err{"DAVIV_UNKNOWN_RATIO", "không có chỉ số `RT_X`"};
  // An error passed by pointer becomes an OutcomeError carrying the same code, and a negative
  // duration is recorded as zero.
  const auto failed = kd::py::fa_compute_event("tctd", std::chrono::nanoseconds(-3), &err);
  ASSERT_TRUE(std::holds_alternative<kd::telemetry::OutcomeError>(failed.outcome));
  EXPECT_EQ(std::get<kd::telemetry::OutcomeError>(failed.outcome).code, "DAVIV_UNKNOWN_RATIO");
  EXPECT_EQ(failed.duration, std::chrono::nanoseconds(0));  // never negative
}

}  // namespace
