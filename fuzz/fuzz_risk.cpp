// Fuzz target: the risk engine's entries (compute_measure with any name, options and series, the
// Amihud measure, compounding by groups, simple returns, drawdowns, the inverse normal).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "risk/engine.hpp"

namespace {

using kd::fuzz::edge_double;
using kd::fuzz::edge_int;
using kd::fuzz::row_count;
using kd::fuzz::series;

// Only these three codes may come back from compute_measure or amihud; any other code traps the
// run.
bool known_code(const kd::DavivError& e) {
  return e.code == kd::codes::kInvalidParameter || e.code == kd::codes::kInputData ||
         e.code == kd::codes::kUnknownIndicator;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// For example, -1 from edge_int becomes 18446744073709551615, and the int64 minimum becomes 2^63.
std::uint64_t edge_count(FuzzedDataProvider& in, std::size_t n) {
  return static_cast<std::uint64_t>(edge_int(in, n));  // negative values wrap to huge counts
}

void fuzz_measure(FuzzedDataProvider& in) {
  const auto table = kd::risk::measure_table();
  std::string name;
  // Seven draws in eight take a name from measure_table, so the handlers are reached; the eighth
  // takes up to 24 random bytes to reach the unknown-name path.
  if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
    name = table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)].name;
  } else {
    name = in.ConsumeRandomLengthString(24);
  }
  const std::size_t n = row_count(in);
  kd::risk::RiskOptions opt;
  // Each option is set from the edge values only half the time, so the defaults are also
  // exercised.
  if (in.ConsumeBool()) opt.periods = edge_double(in);
  if (in.ConsumeBool()) opt.rf = edge_double(in);
  if (in.ConsumeBool()) opt.mar = edge_double(in);
  if (in.ConsumeBool()) opt.level = edge_double(in);
  if (in.ConsumeBool()) opt.downside_ddof = edge_count(in, n);
  if (in.ConsumeBool()) opt.limit = edge_double(in);
  if (in.ConsumeBool()) opt.dimson_lags = edge_count(in, n);
  const std::vector<double> r = series(in, n);
  std::vector<double> m;
  std::optional<std::span<const double>> benchmark;
  // The benchmark is absent (case 0), of its own length (case 1), or the same length as the
  // returns (cases 2 and 3).
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1:
      m = series(in, row_count(in));
      benchmark = std::span<const double>(m);
      break;
    default:
      m = series(in, n);
      benchmark = std::span<const double>(m);
      break;
  }
  const kd::Result<double> out = kd::risk::compute_measure(name, r, benchmark, opt);
  // A success is not checked; a failure must carry a known code and a message.
  if (!out) check(known_code(out.error()) && !out.error().message.empty());
}

void fuzz_amihud(FuzzedDataProvider& in) {
  const std::size_t n = row_count(in);
  const std::vector<double> r = series(in, n);
  // One draw in eight gives volumes of another length than the returns, so mismatched columns are
  // reached.
  const std::vector<double> v = series(in, in.ConsumeIntegralInRange<int>(0, 7) == 0 ? row_count(in) : n);
  const double scale = in.ConsumeBool() ? 1e6 : edge_double(in);
  std::optional<std::uint64_t> window;
  if (in.ConsumeBool()) window = edge_count(in, n);
  const std::uint64_t min_obs = edge_count(in, n);
  const auto out = kd::risk::amihud(r, v, scale, window, min_obs);
  if (!out) {
    check(known_code(out.error()) && !out.error().message.empty());
    return;
  }
  // With a window the result has one value per row; without one, a single value.
  check(out->size() == (window ? n : 1));
}

void fuzz_series(FuzzedDataProvider& in) {
  const std::size_t n = row_count(in);
  const std::vector<double> r = series(in, n);
  const std::vector<double> g = series(in, n);
  const std::vector<double> groups = kd::risk::compound_groups(r, g);
  // For example, 5 rows give at most 5 groups, and the result is empty exactly when the input is.
  check(groups.size() <= n && (n == 0) == groups.empty());
  // For example, 5 prices give 4 returns, and 0 or 1 prices give none.
  check(kd::risk::simple_returns(r).size() == (n < 2 ? 0 : n - 1));
  check(kd::risk::drawdown_series(r).size() == n);
}

void fuzz_inverse_normal(FuzzedDataProvider& in) {
  const double p = edge_double(in);
  const double z = kd::risk::inverse_normal_cdf(p);
  // Only the open interval (0, 1) is required to give a finite z; 0, 1, NaN and values outside may
  // give anything.
  if (p > 0.0 && p < 1.0) check(std::isfinite(z));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Cases 0 to 2 each get one draw in eight; the measure path gets the other five.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      fuzz_amihud(in);
      break;
    case 1:
      fuzz_series(in);
      break;
    case 2:
      fuzz_inverse_normal(in);
      break;
    default:
      fuzz_measure(in);
      break;
  }
  return 0;
}
