#include "ta/volume_flows.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "common/error.hpp"

namespace kd::ta {

namespace {

void require_same_length(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes) {
    if (s != n) throw InternalFault("volume flow over columns of different lengths");
  }
}

}  // namespace

Series money_flow_volume(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                         std::span<const double> volume) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size()});
  Series out = kernels::nan_series(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double range = high[t] - low[t];
    out[t] = range > 0.0 ? ((close[t] - low[t]) - (high[t] - close[t])) / range * volume[t] : 0.0;
  }
  return out;
}

Series ad_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                 std::span<const double> volume) {
  Series out = money_flow_volume(high, low, close, volume);
  double ad = 0.0;
  for (double& v : out) {
    ad = ad + v;
    v = ad;
  }
  return out;
}

Series vwap_series(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                   std::span<const double> volume, std::span<const double> group) {
  const std::size_t n = close.size();
  require_same_length(n, {high.size(), low.size(), volume.size(), group.size()});
  Series out = kernels::nan_series(n);
  struct Sums {
    double price_volume = 0.0;
    double volume = 0.0;
  };
  std::unordered_map<std::uint64_t, Sums> sums;
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isnan(group[t])) continue;
    Sums& g = sums[std::bit_cast<std::uint64_t>(group[t])];
    const double tp = ((high[t] + low[t]) + close[t]) / 3.0;
    const double pv = tp * volume[t];
    double a = kernels::kNaN, b = kernels::kNaN;
    if (!std::isnan(pv)) {
      g.price_volume = g.price_volume + pv;
      a = g.price_volume;
    }
    if (!std::isnan(volume[t])) {
      g.volume = g.volume + volume[t];
      b = g.volume;
    }
    out[t] = a / b;
  }
  return out;
}

}  // namespace kd::ta
