/*
 * Builds row-by-row price averages (HL2, HLC3, OHLC4) and nine pivot level series from OHLC
 * columns, with no window and no warm-up. Every routine first passes its column sizes to
 * require_same_length, which throws InternalFault on any mismatch. pivot_levels picks one of six
 * formulas by its method code. For each row it fills a local array of nine NaN levels, lets the
 * chosen formula overwrite the levels it defines, and copies all nine into the output series, so a
 * level a method leaves out stays NaN.
 */
#include "ta/overlap_prices.hpp"

#include <initializer_list>

#include "common/error.hpp"

namespace kd::ta {

namespace {

using kernels::kNaN;
using kernels::nan_series;

// Fibonacci retracement ratios used by the fibonacci pivot levels.
constexpr double kFibNear = 0.382;
constexpr double kFibFar = 0.618;
// Range factor of the camarilla levels (Nick Scott's camarilla equation: 1.1 x range, divided by
// 12 and 6 or multiplied by 1/4 and 1/2).
constexpr double kCamarillaFactor = 1.1;

// The enum order fixes the column order of PivotLevels and indexes both the per-row array and lv;
// kLevelCount (9) sizes them.
enum Level { P, S1, S2, S3, S4, R1, R2, R3, R4, kLevelCount };

// Compares each listed size with n and throws on the first that differs; an empty list accepts any
// n.
void require_same_length(std::size_t n, std::initializer_list<std::size_t> sizes) {
  for (std::size_t s : sizes) {
    if (s != n) throw InternalFault("price levels over columns of different lengths");
  }
}

}  // namespace

Series hl2_series(std::span<const double> high, std::span<const double> low) {
  require_same_length(high.size(), {low.size()});
  Series out = kernels::unfilled_series(high.size());  // every cell is written
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (high[i] + low[i]) * 0.5;
  return out;
}

Series hlc3_series(std::span<const double> high, std::span<const double> low, std::span<const double> close) {
  require_same_length(high.size(), {low.size(), close.size()});
  Series out = kernels::unfilled_series(high.size());  // every cell is written
  // The parentheses fix the order of the additions (high plus low, then close), and that order
  // decides the last bits of the result.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = ((high[i] + low[i]) + close[i]) / 3.0;
  return out;
}

Series ohlc4_series(std::span<const double> open, std::span<const double> high, std::span<const double> low,
                    std::span<const double> close) {
  require_same_length(high.size(), {open.size(), low.size(), close.size()});
  Series out = kernels::unfilled_series(high.size());  // every cell is written
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (((high[i] + low[i]) + close[i]) + open[i]) * 0.25;
  return out;
}

PivotLevels pivot_levels(std::span<const double> open, std::span<const double> high,
                         std::span<const double> low, std::span<const double> close, std::uint8_t method) {
  const std::size_t n = close.size();
  require_same_length(n, {open.size(), high.size(), low.size()});
  // The code is unsigned, so only the upper bound needs a check; 0 through 5 are the valid codes.
  if (method > 5) throw InternalFault("unknown pivot method code");
  // Each level made by nan_series itself (copies of one would not carry its huge-page hint).
  PivotLevels lv;
  lv.reserve(kLevelCount);
  for (std::size_t k = 0; k < kLevelCount; ++k) lv.push_back(nan_series(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double H = high[i], L = low[i], C = close[i];
    const double R = H - L;
    double l[kLevelCount];
    // Reset on every row so that a method defining fewer levels leaves NaN in the rest, not the
    // previous row's values: fibonacci has no S4/R4, and demark defines only P, S1 and R1.
    for (double& v : l) v = kNaN;
    switch (method) {
      case 0: {  // traditional
        const double p = ((H + L) + C) / 3.0;
        l[P] = p;
        l[S1] = p * 2.0 - H;
        l[S2] = p - R;
        l[S3] = p * 2.0 - (H * 2.0 - L);
        // Worked example with H=12, L=8, C=10: p=10 and R=4, giving S1=8, S2=6, S3=20-16=4,
        // S4=30-28=2, R1=12, R2=14, R3=(12-16)+20=16 and R4=(12-24)+30=18.
        l[S4] = p * 3.0 - (H * 3.0 - L);
        l[R1] = p * 2.0 - L;
        l[R2] = p + R;
        l[R3] = (H - L * 2.0) + p * 2.0;
        l[R4] = (H - L * 3.0) + p * 3.0;
        break;
      }
      case 1: {  // fibonacci
        const double p = ((H + L) + C) / 3.0;
        l[P] = p;
        l[S1] = p - R * kFibNear;
        l[S2] = p - R * kFibFar;
        l[S3] = p - R;
        l[R1] = p + R * kFibNear;
        l[R2] = p + R * kFibFar;
        l[R3] = p + R;
        break;
      }
      case 2: {  // woodie: weighted by the next period's open, so the last row has no levels
        // The last row has no next open, so p and every level built on it are NaN there.
        const double next_open = i + 1 < n ? open[i + 1] : kNaN;
        const double p = (next_open * 2.0 + (H + L)) * 0.25;
        l[P] = p;
        l[S1] = p * 2.0 - H;
        l[S2] = p - R;
        l[S3] = L - (H - p) * 2.0;
        l[S4] = l[S3] - R;
        l[R1] = p * 2.0 - L;
        l[R2] = p + R;
        l[R3] = (p - L) * 2.0 + H;
        l[R4] = l[R3] + R;
        break;
      }
      case 3: {  // classic
        const double p = ((H + L) + C) / 3.0;
        l[P] = p;
        l[S1] = p * 2.0 - H;
        l[S2] = p - R;
        l[S3] = p - (R + R);
        l[S4] = p - R * 3.0;
        l[R1] = p * 2.0 - L;
        l[R2] = p + R;
        l[R3] = (R + R) + p;
        l[R4] = R * 3.0 + p;
        break;
      }
      case 4: {  // demark
        const double O = open[i];
        // The sum depends on close against open. With O=9, C=10, H=12, L=8, close is above open,
        // so x=10+(24+8)=42, P=10.5, S1=21-12=9 and R1=21-8=13. A NaN open makes both comparisons
        // false, so the equal branch C*2+(H+L) is taken.
        const double x = C < O ? C + (L * 2.0 + H) : C > O ? C + (H * 2.0 + L) : C * 2.0 + (H + L);
        l[P] = x * 0.25;
        l[S1] = x * 0.5 - H;
        l[R1] = x * 0.5 - L;
        break;
      }
      case 5: {  // camarilla
        l[P] = ((H + L) + C) / 3.0;
        // These levels are centred on the close, not on P. With R=4, r=4.4, so R1=C+4.4/12 and
        // R4=C+2.2.
        const double r = R * kCamarillaFactor;
        l[S1] = C - r / 12.0;
        l[S2] = C - r / 6.0;
        l[S3] = C - r * 0.25;
        l[S4] = C - r * 0.5;
        l[R1] = C + r / 12.0;
        l[R2] = C + r / 6.0;
        l[R3] = C + r * 0.25;
        l[R4] = C + r * 0.5;
        break;
      }
    }
    for (int k = 0; k < kLevelCount; ++k) lv[k][i] = l[k];
  }
  return lv;
}

}  // namespace kd::ta
