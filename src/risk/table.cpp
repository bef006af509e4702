// The measure table: the only place where measure names, units, catalog texts, the benchmark
// requirement, the minimum number of returns and the cost figure are written down. The engine
// dispatches through it and the frame writes the catalog from it.
#include <algorithm>

#include "risk/engine.hpp"
#include "risk/measures.hpp"

namespace kd::risk {
namespace {

namespace m = measures;

// Two returns give one deviation; skewness needs three and kurtosis four for their corrections.
constexpr std::size_t kMinReturns = 2;
// kMinSkew is used only by the skew row and kMinKurtosis only by the kurtosis row; every other row
// takes kMinReturns, so a new measure with a stricter minimum needs its own constant here.
constexpr std::size_t kMinSkew = 3;
constexpr std::size_t kMinKurtosis = 4;

// Each row gives, in order: the name that find_measure matches; a unit ("ratio" or "times"); the
// catalog text; a source note; whether a benchmark series is needed; the minimum number of
// returns; the measure function; and the cost figure. Names must stay distinct, because
// find_measure returns the first row whose name matches, so a duplicate would hide the later row.
// The rows are exposed in exactly this order by measure_table. The cost figures range from 1100 to
// 21500.
constexpr MeasureSpec kMeasureTable[] = {
    {"cumulative_return", "ratio", "Π(1 + r) − 1 trên cả chuỗi.", "empyrical cum_returns_final", false,
     kMinReturns, &m::cumulative_return, 1700},
    {"annual_return", "ratio", "Lợi suất kép năm hoá (CAGR): (Π(1 + r))^(periods/n) − 1.",
     "empyrical annual_return, quantstats cagr", false, kMinReturns, &m::annual_return, 1700},
    {"annual_volatility", "ratio", "Độ lệch chuẩn mẫu (n − 1) × √periods.",
     "empyrical annual_volatility, quantstats volatility", false, kMinReturns, &m::annual_volatility, 3000},
    {"sharpe_ratio", "times", "Trung bình / độ lệch chuẩn của lợi suất vượt rf theo kỳ, × √periods.",
     "CFA PM: (E(Rp) − Rf)/σp; empyrical sharpe_ratio, quantstats sharpe", false, kMinReturns,
     &m::sharpe_ratio, 4600},
    {"downside_deviation", "ratio",
     "√(Σ_{r ≤ MAR}(r − MAR)² / (n − ddof)) × √periods; ddof = 1 theo CFA, 0 theo empyrical.",
     "CFA Daviv: target semideviation; empyrical downside_risk (ddof 0)", false, kMinReturns,
     &m::downside_deviation, 5300},
    {"sortino_ratio", "times", "(Trung bình r − MAR theo kỳ) × periods / downside_deviation năm hoá.",
     "empyrical sortino_ratio, quantstats sortino (ddof 0)", false, kMinReturns, &m::sortino_ratio, 6900},
    {"max_drawdown", "ratio",
     "Mức sụt sâu nhất của giá trị tài sản so với đỉnh trước đó, vốn ban đầu tính là một đỉnh (số âm).",
     "empyrical max_drawdown (khi kỳ đầu không lỗ)", false, kMinReturns, &m::max_drawdown, 5500},
    {"calmar_ratio", "times", "annual_return / |max_drawdown|.", "empyrical calmar_ratio", false, kMinReturns,
     &m::calmar_ratio, 6100},
    {"ulcer_index", "ratio", "√(trung bình bình phương mức sụt so với đỉnh), chia n theo Martin.",
     "Peter Martin; quantstats ulcer_index chia n − 1", false, kMinReturns, &m::ulcer_index, 4800},
    {"skew", "times", "Độ lệch mẫu đã hiệu chỉnh G1.", "pandas skew, scipy skew(bias=False), quantstats skew",
     false, kMinSkew, &m::skew, 3000},
    {"kurtosis", "times", "Độ nhọn vượt mẫu đã hiệu chỉnh G2 (phân phối chuẩn = 0).",
     "pandas kurtosis, scipy kurtosis(bias=False), quantstats kurtosis", false, kMinKurtosis, &m::kurtosis,
     3000},
    {"var_historical", "ratio", "Lỗ ở phân vị (1 − level) của lợi suất, nội suy tuyến tính, giá trị dương.",
     "empyrical value_at_risk (đổi dấu)", false, kMinReturns, &m::var_historical, 2200},
    {"var_normal", "ratio", "−(μ + z·σ) với z là phân vị chuẩn tại (1 − level).",
     "quantstats value_at_risk (đổi dấu)", false, kMinReturns, &m::var_normal, 4100},
    {"var_cornish_fisher", "ratio",
     "−(μ + z_cf·σ), z hiệu chỉnh theo độ lệch S và độ nhọn vượt K (Cornish-Fisher).",
     "Favre & Galeano (2002); kiểm bằng bản Python độc lập", false, kMinReturns, &m::var_cornish_fisher,
     9100},
    {"cvar_historical", "ratio", "Trung bình lỗ của các kỳ có lợi suất ≤ phân vị (1 − level), giá trị dương.",
     "CFA PM (CVaR); quantstats cvar(method='historical') (đổi dấu)", false, kMinReturns, &m::cvar_historical,
     3300},
    {"cvar_normal", "ratio", "−(μ − σ·φ(z)/(1 − level)), kỳ vọng phần đuôi của phân phối chuẩn.",
     "quantstats cvar(method='parametric') (đổi dấu)", false, kMinReturns, &m::cvar_normal, 4100},
    {"zero_return_ratio", "ratio",
     "Tỷ lệ kỳ có lợi suất đúng bằng 0: thước đo giao dịch thưa (Lesmond, Ogden, Trzcinka 1999).",
     "Đặc thù Việt Nam: cảnh báo beta, VaR kém tin cậy", false, kMinReturns, &m::zero_return_ratio, 1100},
    {"limit_hit_ratio", "ratio", "Tỷ lệ kỳ có |r| ≥ limit − 0,5 điểm % (chạm trần hoặc sàn).",
     "Đặc thù Việt Nam: biên độ ±7% HOSE, ±10% HNX, ±15% UPCoM", false, kMinReturns, &m::limit_hit_ratio,
     1100},
    {"beta", "times", "cov(r, m) / var(m).", "CFA PM; empyrical beta, quantstats greeks", true, kMinReturns,
     &m::beta, 8200},
    {"dimson_beta", "times",
     "Tổng hệ số hồi quy r_t theo m_{t−k}..m_{t+k} (k = dimson_lags): beta điều chỉnh giao dịch thưa.",
     "Dimson (1979); kiểm bằng hồi quy numpy", true, kMinReturns, &m::dimson_beta, 21500},
    {"alpha", "ratio", "Alpha Jensen năm hoá số học: trung bình[(r − rf) − β(m − rf)] × periods.",
     "CFA PM; quantstats greeks alpha (rf = 0)", true, kMinReturns, &m::alpha, 9900},
    {"alpha_compounded", "ratio", "(1 + trung bình[(r − rf) − β(m − rf)])^periods − 1.", "empyrical alpha",
     true, kMinReturns, &m::alpha_compounded, 10200},
    {"r_squared", "ratio", "Bình phương hệ số tương quan của r và m.", "quantstats r_squared", true,
     kMinReturns, &m::r_squared, 11900},
    {"tracking_error", "ratio", "Độ lệch chuẩn (n − 1) của r − m × √periods.", "CFA PM (tracking risk)", true,
     kMinReturns, &m::tracking_error, 3900},
    {"information_ratio", "times", "Trung bình(r − m) / độ lệch chuẩn(r − m) × √periods.",
     "Grinold–Kahn; empyrical excess_sharpe, quantstats information_ratio × √periods", true, kMinReturns,
     &m::information_ratio, 5200},
    {"treynor_ratio", "ratio", "Trung bình(r − rf theo kỳ) × periods / β.",
     "CFA PM: (E(Rp) − Rf)/βp; quantstats dùng lợi suất luỹ kế toàn kỳ", true, kMinReturns, &m::treynor_ratio,
     10300},
    {"m2", "ratio",
     "Sharpe năm hoá × σ thị trường năm hoá + rf: lợi suất danh mục khi đưa về cùng mức rủi ro thị trường.",
     "CFA PM: M² = SR·σm + Rf", true, kMinReturns, &m::m2, 7400},
    {"m2_alpha", "ratio", "M² − lợi suất thị trường năm hoá (trung bình × periods).", "CFA PM: M² alpha",
     true, kMinReturns, &m::m2_alpha, 8800},
    {"omega_ratio", "times",
     "Σ phần vượt ngưỡng / Σ phần hụt ngưỡng, ngưỡng là `mar` năm quy về theo kỳ (mặc định bằng rf).",
     "Keating & Shadwick (2002); empyrical omega_ratio", false, kMinReturns, &m::omega_ratio, 1700},
    {"tail_ratio", "times", "|phân vị 95%| / |phân vị 5%| của lợi suất: đuôi phải so với đuôi trái.",
     "empyrical tail_ratio", false, kMinReturns, &m::tail_ratio, 4000},
    {"stability", "ratio", "R² của hồi quy lợi suất log luỹ kế theo thời gian: mức đều đặn của tăng trưởng.",
     "empyrical stability_of_timeseries", false, kMinReturns, &m::stability, 16300},
    {"down_beta", "times", "Beta trên các kỳ chuẩn so sánh giảm (m < 0).",
     "Ang, Chen & Xing (2006); empyrical down_alpha_beta", true, kMinReturns, &m::down_beta, 11300},
    {"up_beta", "times", "Beta trên các kỳ chuẩn so sánh tăng (m > 0).",
     "Ang, Chen & Xing (2006); empyrical up_alpha_beta", true, kMinReturns, &m::up_beta, 11900},
};

// Adding or removing a row fails compilation until this count is changed. The 33 matches the
// functions declared in measures.hpp, each of which appears in exactly one row.
static_assert(std::size(kMeasureTable) == 33);
// Every row weighs its calls: a row without a cost figure would never release the lock.
static_assert(std::ranges::all_of(kMeasureTable, [](const MeasureSpec& row) { return row.cost > 0; }));

}  // namespace

// The span views the static array itself, so it stays valid for the whole run and lists the rows
// in the order written above.
std::span<const MeasureSpec> measure_table() noexcept { return kMeasureTable; }

// A linear scan over the rows in table order; with 33 entries no index is kept. The returned
// pointer refers into the static table and never needs freeing.
const MeasureSpec* find_measure(std::string_view name) noexcept {
  for (const MeasureSpec& spec : kMeasureTable) {
    // Compares contents exactly, so the match is case-sensitive and allows no surrounding spaces.
    if (spec.name == name) return &spec;
  }
  // Callers must check for null: any name that is not in the table gives nullptr rather than an
  // error value.
  return nullptr;
}

}  // namespace kd::risk
