// compute_measure: validation in a fixed order, then dispatch through the measure table.
#include <cmath>
#include <string>
#include <utility>

#include "common/numtext.hpp"
#include "risk/engine.hpp"

namespace kd::risk {
namespace {

// True for an empty span; NaN and both infinities fail.
bool all_finite(std::span<const double> x) noexcept {
  for (double v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// Checks run name, periods, level, downside_ddof, length, then the finiteness of returns, and only
// for benchmark measures the benchmark's presence, length and finiteness; the first failure is
// returned, so an unknown name is reported even with bad options.
Result<double> compute_measure(std::string_view name, std::span<const double> returns,
                               std::optional<std::span<const double>> benchmark, const RiskOptions& options) {
  const MeasureSpec* spec = find_measure(name);
  if (spec == nullptr) {
    std::string message = "không có thước đo `";
    message.append(name).append("`");
    return DavivError{std::string(codes::kUnknownIndicator), std::move(message)};
  }
  // Written as negated comparisons so that NaN options fail too.
  if (!(options.periods > 0.0)) return DavivError::invalid_parameter("periods phải dương");
  // 0.5 and 0.95 pass, 1.0 fails.
  if (!(options.level >= 0.5 && options.level < 1.0)) {
    return DavivError::invalid_parameter("level phải trong [0,5; 1)");
  }
  // downside_ddof is unsigned, so only 0 and 1 pass.
  if (options.downside_ddof > 1) return DavivError::invalid_parameter("downside_ddof là 0 hoặc 1");
  // Tested before finiteness: a series below the row's minimum that also holds a NaN reports the
  // length.
  if (returns.size() < spec->min_returns) {
    std::string message = "cần ít nhất ";
    message.append(uint_text(spec->min_returns))
        .append(" kỳ lợi suất, có ")
        .append(uint_text(returns.size()));
    return DavivError::input_data(std::move(message));
  }
  if (!all_finite(returns)) return DavivError::input_data("chuỗi lợi suất có NaN hoặc vô cực");

  // Stays empty for measures without a benchmark, and a benchmark passed to one of them is not
  // looked at.
  std::span<const double> m;
  if (spec->benchmark) {
    if (!benchmark) {
      std::string message = "`";
      message.append(name).append("` cần chuỗi chuẩn so sánh (benchmark)");
      return DavivError::invalid_parameter(std::move(message));
    }
    if (benchmark->size() != returns.size()) {
      return DavivError::input_data("lợi suất và chuẩn so sánh phải cùng độ dài, đã căn ngày");
    }
    if (!all_finite(*benchmark)) return DavivError::input_data("chuỗi chuẩn so sánh có NaN hoặc vô cực");
    m = *benchmark;
  }
  return spec->compute(MeasureInput{returns, m, options});
}

}  // namespace kd::risk
