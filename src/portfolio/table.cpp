// The portfolio function table: the only place where function names, groups, catalog texts,
// argument declarations and handlers are written down. The dispatch, the key check and the
// catalog all read it.
#include "portfolio/table.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "portfolio/handlers.hpp"

namespace kd::portfolio {
namespace {

namespace h = handlers;

// Relies on the decimal digit characters being contiguous in the execution character set, which
// C++ guarantees, so a single range test covers '0' to '9'.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// (0|[1-9][0-9]*)(.[0-9]+)?: the number texts of the defaults, JSON numbers without sign or
// exponent.
constexpr bool is_number_text(std::string_view t) {
  // i ends as the length of the leading run of digits: "0.05" stops at 1, and "null" or ".5" stop
  // at 0.
  std::size_t i = 0;
  while (i < t.size() && is_digit(t[i])) ++i;
  // Rejects a missing integer part (i == 0) and a leading zero followed by more digits. For
  // example, "007" gives i = 3 with t[0] == '0' and is refused, while "0.05" gives i = 1 and
  // passes.
  if (i == 0 || (t[0] == '0' && i > 1)) return false;
  // A fraction is optional. Without a point the integer part must reach the end, which the final
  // test checks.
  if (i < t.size() && t[i] == '.') {
    // fraction records the index just past the point, so the test below can tell whether any digit
    // follows it.
    const std::size_t fraction = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A point with no digits after it, as in "1.", is refused.
    if (i == fraction) return false;
  }
  // Any trailing character refuses the whole text. This covers a sign, an exponent, a second point
  // or the "null" texts of the table.
  return i == t.size();
}

// A JSON string without escapes: its value is the text between the quotes.
constexpr bool is_plain_string_text(std::string_view t) {
  // Requires both quotes and no inner quote or backslash. For example, "\"geometric\"" passes with
  // value geometric, while a bare word, "null" or a one-character text fails. The size test keeps
  // the substr call in range.
  return t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
         t.substr(1, t.size() - 2).find_first_of("\"\\") == std::string_view::npos;
}

// The value of a number text of at most 15 digits and 22 decimals, or none. Its digits as an
// integer and the power of ten it is divided by are both exact doubles, so their quotient, rounded
// once, is the double nearest the text (Clinger 1990): what the JSON reader makes of it too.
constexpr std::optional<double> number_value(std::string_view t) {
  constexpr std::size_t kExactDigits = 15;  // below 10^15 < 2^53 every integer is a double
  constexpr int kExactPowerOfTen = 22;      // 10^22 = 2^22 · 5^22 with 5^22 < 2^53: a double
  // Every text the grammar refuses has no value, including "null", quoted strings and "[]". So
  // opt() leaves default_value empty for those defaults.
  if (!is_number_text(t)) return std::nullopt;
  // The digits are read as one integer, ignoring the point; the point only sets how many decimals
  // to divide by. If a long text wraps this unsigned value, the count test below discards the
  // result anyway.
  std::uint64_t digits = 0;
  std::size_t count = 0;
  // -1 marks "no point seen yet" so that digits before the point are not counted as decimals.
  int decimals = -1;
  for (char c : t) {
    if (c == '.') {
      decimals = 0;
    } else if (is_digit(c)) {
      // The leading zero of "0.05" is counted too, giving digits = 5 and count = 3.
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      ++count;
      // decimals counts only the digits after the point. For example, "0.94" ends with digits = 94
      // and decimals = 2.
      if (decimals >= 0) ++decimals;
    }
  }
  // Longer texts get no value rather than a value that might differ from the JSON reader's.
  // default_is_readable then refuses such a default for the number types.
  if (count > kExactDigits || decimals > kExactPowerOfTen) return std::nullopt;
  double scale = 1.0;
  // Building 10^decimals by repeated multiplication is exact up to 10^22, the bound checked above.
  // With no point, decimals is -1, the loop does not run, and scale stays 1.
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  // One rounding happens here. For example, "0.94" gives 94 / 100.0, and "100" gives 100 / 1.0 =
  // 100.
  return static_cast<double>(digits) / scale;
}

// A required argument has no default text; that absence alone is what marks it required everywhere
// else in this file.
constexpr ArgSpec req(std::string_view name, std::string_view type, std::string_view description) {
  return {name, type, description, std::nullopt};
}

// The default is kept twice: as JSON text for the catalog and for string defaults, and as a parsed
// number where the text is a number.
constexpr ArgSpec opt(std::string_view name, std::string_view type, std::string_view default_text,
                      std::string_view description) {
  // The parse runs at compile time because every ArgSpec here is constexpr. For example, "0.05"
  // stores 0.05, while "null" or "\"none\"" store no value.
  return {name, type, description, default_text, number_value(default_text)};
}

// Arguments that several functions declare alike.
constexpr ArgSpec kCov = req("cov", "number[][]", "Ma trận hiệp phương sai");
constexpr ArgSpec kMu = req("mu", "number[]", "Lợi suất kỳ vọng từng tài sản");
// The weight bounds' defaults: long only, no cap.
constexpr ArgSpec kLower = opt("lower", "number|number[]", "0", "Cận dưới tỷ trọng (≥ 0: không bán khống)");
constexpr ArgSpec kUpper =
    opt("upper", "number|number[]", "1", "Cận trên tỷ trọng, ví dụ 0.2 cho trần 20% mỗi mã");
constexpr ArgSpec kWeights = req("weights", "number[]", "Tỷ trọng");
// A "null" default keeps the argument optional in the catalog while giving no number. The table
// check accepts "null" for any type.
constexpr ArgSpec kD0 = opt("d0", "number", "null", "Cổ tức gần nhất đã trả");
constexpr ArgSpec kD1 = opt("d1", "number", "null", "Cổ tức năm tới");
constexpr ArgSpec kRequiredReturn = req("r", "number", "Lợi suất yêu cầu");

// --- returns -------------------------------------------------------------------------------------

constexpr ArgSpec kHprArgs[] = {
    req("p0", "number", "Giá trị đầu kỳ"),
    req("p1", "number", "Giá trị cuối kỳ"),
    opt("income", "number", "0", "Thu nhập nhận trong kỳ (cổ tức, lãi), coi như nhận cuối kỳ"),
};
// Each argument list is a static array; a row of kFunctionTable refers to it by its arguments
// field rather than holding copies.
constexpr ArgSpec kMeanReturnArgs[] = {
    req("returns", "number[]", "Lợi suất từng kỳ"),
    opt("kind", "string", "\"geometric\"", "arithmetic | geometric | harmonic"),
};
constexpr ArgSpec kAnnualizeArgs[] = {
    req("r", "number", "Lợi suất của kỳ"),
    opt("days", "number", "null", "Độ dài kỳ theo ngày lịch (c = 365/days)"),
    opt("per_year", "number", "null", "Số kỳ một năm (tuần 52, tháng 12, quý 4)"),
};
constexpr ArgSpec kTwrArgs[] = {
    req("dates", "date[]", "Ngày định giá (ngày đầu là ngày bắt đầu)"),
    req("values", "number[]", "Giá trị danh mục ngay TRƯỚC dòng tiền của ngày đó"),
    opt("flows", "number[]", "0", "Dòng tiền ngoài trong ngày, góc nhìn danh mục: nộp vào dương, rút ra âm"),
    opt("annualize", "string", "\"auto\"", "auto (chỉ khi đủ 365 ngày) | always | never"),
};
constexpr ArgSpec kIrrArgs[] = {
    req("flows", "number[]", "Dòng tiền kỳ 0..n, góc nhìn nhà đầu tư: bỏ tiền âm, nhận về dương"),
    opt("per_year", "number", "null", "Số kỳ một năm, để năm hoá (1 + IRR)^per_year − 1"),
};
constexpr ArgSpec kXirrArgs[] = {
    req("dates", "date[]", "Ngày của từng dòng tiền (tăng dần)"),
    req("flows", "number[]", "Dòng tiền, góc nhìn nhà đầu tư; giá trị còn lại cuối kỳ là dòng dương cuối"),
};
constexpr ArgSpec kNavReturnArgs[] = {
    req("nav", "number[]", "NAV/đơn vị theo ngày định giá"),
    opt("distributions", "number[]", "0", "Phân phối/đơn vị có ngày không hưởng quyền trùng ngày định giá"),
};
constexpr ArgSpec kNetReturnChainArgs[] = {
    req("gross", "number", "Lợi suất trước phí (đã trừ chi phí giao dịch)"),
    opt("expense", "number", "0", "Phí quản lý và hành chính, tỷ lệ trên tài sản"),
    opt("debt_ratio", "number", "0", "Tỷ lệ vị thế tài trợ bằng nợ (V_B/(V_B+V_E))"),
    opt("borrow_rate", "number", "0", "Lãi vay"),
    opt("tax", "number", "0", "Thuế suất trên lợi suất"),
    opt("inflation", "number", "0", "Lạm phát của kỳ"),
};
constexpr ArgSpec kFundReportArgs[] = {
    req("dates", "date[]", "Ngày định giá NAV"),
    req("nav", "number[]", "NAV/đơn vị"),
    opt("distributions", "number[]", "0", "Phân phối/đơn vị theo ngày không hưởng quyền"),
    opt("aum", "number[]", "null", "Giá trị tài sản ròng của quỹ (để tính tỷ lệ chi phí, vòng quay)"),
    opt("expenses", "number", "null", "Tổng chi phí của quỹ trong giai đoạn"),
    opt("buys", "number", "null", "Tổng giá trị mua trong giai đoạn"),
    opt("sells", "number", "null", "Tổng giá trị bán trong giai đoạn"),
};

// --- holdings ------------------------------------------------------------------------------------

constexpr ArgSpec kPortfolioReturnsArgs[] = {
    req("returns", "number[][]", "Lợi suất tài sản T × N (hàng là kỳ, cột là tài sản)"),
    req("weights", "number[]", "Tỷ trọng mục tiêu của N tài sản, tổng bằng 1"),
    opt("rebalance", "string", "\"none\"",
        "none (tỷ trọng tự trôi) | flags (theo lịch) | corridor (theo biên)"),
    opt("flags", "number[]", "null",
        "Lịch tái cân bằng khi rebalance = flags: T giá trị, khác 0 là tái cân bằng đầu kỳ đó"),
    opt("band", "number", "0.05",
        "Biên khi rebalance = corridor: độ lệch tuyệt đối tối đa của tỷ trọng so với mục tiêu"),
    opt("buy_cost", "number", "0", "Chi phí mua, tỷ lệ trên giá trị mua"),
    opt("sell_cost", "number", "0", "Chi phí bán, tỷ lệ trên giá trị bán (đã gồm thuế bán)"),
};
constexpr ArgSpec kContributionArgs[] = {
    req("weights", "number[][]", "Tỷ trọng đầu kỳ T × N"),
    req("returns", "number[][]", "Lợi suất tài sản T × N"),
};
constexpr ArgSpec kTaaContributionArgs[] = {
    req("actual", "number[]", "Tỷ trọng thực tế của từng lớp tài sản"),
    req("policy", "number[]", "Tỷ trọng chính sách của từng lớp tài sản"),
    req("returns", "number[]", "Lợi suất của từng lớp tài sản trong kỳ"),
};
constexpr ArgSpec kLotRoundArgs[] = {
    req("weights", "number[]", "Tỷ trọng mục tiêu từng mã"),
    req("prices", "number[]", "Giá một cổ phiếu (đồng)"),
    req("capital", "number", "Vốn đầu tư (đồng)"),
    // The board lot of the Vietnamese exchanges.
    opt("lot", "number", "100", "Số cổ phiếu một lô"),
};

// --- risk ----------------------------------------------------------------------------------------

constexpr ArgSpec kCovarianceArgs[] = {
    req("returns", "number[][]", "Lợi suất T × N"),
    opt("method", "string", "\"sample\"", "sample | ledoit_wolf | ewma"),
    opt("lam", "number", "0.94", "ewma: hệ số suy giảm λ"),
};
// The shared specs are copied into each array, so rows that reuse kWeights or kCov declare
// identical name, type, description and default.
constexpr ArgSpec kPortfolioRiskArgs[] = {kWeights, kCov};
constexpr ArgSpec kRiskDecompositionArgs[] = {
    req("returns", "number[]", "Lợi suất danh mục hoặc mã"),
    req("benchmark", "number[]", "Lợi suất chỉ số chuẩn, cùng kỳ"),
};
constexpr ArgSpec kExAnteTrackingErrorArgs[] = {
    req("active_weights", "number[]", "Tỷ trọng chủ động"),
    kCov,
};
constexpr ArgSpec kParametricVarArgs[] = {
    kWeights,
    req("cov", "number[][]", "Ma trận hiệp phương sai của kỳ VaR"),
    opt("mean", "number[]", "0", "Lợi suất kỳ vọng của kỳ VaR"),
    opt("level", "number", "0.95", "Độ tin cậy"),
    opt("value", "number", "null", "Giá trị danh mục, để trả số tiền"),
};
constexpr ArgSpec kStressArgs[] = {
    kWeights,
    req("shocks", "number[]", "Lợi suất giả định của từng tài sản"),
};
constexpr ArgSpec kScenarioReplayArgs[] = {
    req("weights", "number[]", "Tỷ trọng hiện tại"),
    req("returns", "number[][]", "Lợi suất T × N của giai đoạn lịch sử"),
};
constexpr ArgSpec kCrisisCovarianceArgs[] = {
    req("cov", "number[][]", "Hiệp phương sai hiện tại"),
    req("crisis_corr", "number[][]", "Ma trận tương quan giai đoạn căng thẳng"),
};
constexpr ArgSpec kDiversificationRatioArgs[] = {
    req("returns", "number[][]", "Lợi suất T × N"),
};
constexpr ArgSpec kConcentrationArgs[] = {kWeights};
constexpr ArgSpec kLiquidityDaysArgs[] = {
    kWeights,
    req("capital", "number", "Giá trị danh mục (đồng)"),
    req("prices", "number[]", "Giá (đồng)"),
    req("adv", "number[]", "Khối lượng giao dịch bình quân phiên (cổ phiếu)"),
    opt("participation", "number", "0.2", "Tỷ lệ khối lượng phiên được bán"),
};

// --- fees ----------------------------------------------------------------------------------------

constexpr ArgSpec kFundInvestorArgs[] = {
    req("nav_dates", "date[]", "Ngày giao dịch của quỹ (tăng dần)"),
    req("nav", "number[]", "NAV/đơn vị tại từng ngày giao dịch"),
    req("trades", "object[]",
        "Lệnh của nhà đầu tư: {date, side: buy | sell, amount (số tiền mua, gồm phí) hoặc units (số đơn vị "
        "bán)}"),
    opt("subscription_fee", "number", "0", "Phí mua, tỷ lệ trên số tiền nộp"),
    opt("redemption_fee", "number[][]", "[]",
        "Biểu phí bán theo thời gian nắm giữ: các hàng [số ngày nắm giữ tối thiểu, phí]"),
    opt("sale_tax", "number", "0.001", "Thuế bán, tỷ lệ trên giá trị bán"),
    opt("tax_exempt_years", "number", "2", "Số năm nắm giữ để được miễn thuế bán; 0 là không miễn"),
    opt("valuation_date", "date", "null", "Ngày định giá số đơn vị còn giữ (mặc định ngày NAV cuối)"),
};

// --- construct -----------------------------------------------------------------------------------

constexpr ArgSpec kMinVarianceArgs[] = {
    kCov,
    opt("mu", "number[]", "null", "Lợi suất kỳ vọng từng tài sản, để báo lợi suất danh mục"),
    kLower,
    kUpper,
};
constexpr ArgSpec kEfficientReturnArgs[] = {
    kMu,    kCov,   req("target_return", "number", "Lợi suất kỳ vọng mục tiêu, cùng kỳ hạn với `mu`"),
    kLower, kUpper,
};
constexpr ArgSpec kEfficientRiskArgs[] = {
    kMu, kCov, req("target_volatility", "number", "Biến động tối đa, cùng kỳ hạn với `cov`"), kLower, kUpper,
};
constexpr ArgSpec kMaxSharpeArgs[] = {
    kMu, kCov, opt("rf", "number", "0", "Lãi suất phi rủi ro, cùng kỳ hạn với `mu`"), kLower, kUpper,
};
constexpr ArgSpec kFrontierArgs[] = {
    kMu, kCov, opt("points", "number", "20", "Số điểm trên đường biên"), kLower, kUpper,
};
constexpr ArgSpec kRiskParityArgs[] = {
    kCov,
    opt("budget", "number[]", "null", "Ngân sách rủi ro (mặc định bằng nhau)"),
};
constexpr ArgSpec kBlackLittermanArgs[] = {
    req("cov", "number[][]", "Ma trận hiệp phương sai Σ"),
    opt("pi", "number[]", "null", "Lợi suất vượt cân bằng tiên nghiệm π"),
    opt("market_weights", "number[]", "null", "Tỷ trọng thị trường, để suy π = δΣw (cần `delta`)"),
    opt("delta", "number", "null", "Hệ số ngại rủi ro δ"),
    req("P", "number[][]", "Ma trận quan điểm k × n"),
    req("Q", "number[]", "Lợi suất kỳ vọng của k quan điểm"),
    // He & Litterman (1999).
    opt("tau", "number", "0.05", "Hệ số τ co hiệp phương sai tiên nghiệm"),
    opt("omega", "number[][]", "null", "Độ bất định của quan điểm Ω, k × k (mặc định diag(τPΣPᵀ))"),
    opt("confidences", "number[]", "null", "Mức tin cậy Idzorek của từng quan điểm, trong (0, 1]"),
};
constexpr ArgSpec kCapitalAllocationArgs[] = {
    req("rf", "number", "Lãi suất phi rủi ro (lãi cho vay)"),
    req("mu", "number", "Lợi suất kỳ vọng của danh mục rủi ro"),
    req("sigma", "number", "Độ lệch chuẩn của danh mục rủi ro"),
    req("risky_weight", "number[]", "Các tỷ trọng đặt vào danh mục rủi ro (> 1 là vay thêm)"),
    opt("borrow_rate", "number", "null", "Lãi vay khi tỷ trọng > 1 (mặc định bằng `rf`)"),
};

// --- valuation -----------------------------------------------------------------------------------

constexpr ArgSpec kDdmArgs[] = {
    kRequiredReturn,
    opt("terminal_g", "number", "0", "Tăng trưởng dài hạn sau các giai đoạn tăng trưởng"),
    kD0,
    kD1,
    opt("stages", "number[][]", "null", "Các giai đoạn tăng trưởng [g, số năm], tính từ `d0`"),
    opt("dividends", "number[]", "null", "Cổ tức khai báo D1..Dn"),
};
constexpr ArgSpec kImpliedReturnArgs[] = {
    req("price", "number", "Giá cổ phiếu"),
    req("g", "number", "Tăng trưởng dài hạn"),
    kD0,
    kD1,
};
constexpr ArgSpec kImpliedGrowthArgs[] = {
    req("price", "number", "Giá cổ phiếu"),
    kRequiredReturn,
    kD0,
    kD1,
};
constexpr ArgSpec kJustifiedPeArgs[] = {
    req("payout", "number", "Tỷ lệ chi trả cổ tức"),
    kRequiredReturn,
    req("g", "number", "Tăng trưởng dài hạn"),
    opt("kind", "string", "\"forward\"", "forward | trailing"),
};
constexpr ArgSpec kPeImpliedArgs[] = {
    req("pe", "number", "P/E forward"),
    req("payout", "number", "Tỷ lệ chi trả cổ tức"),
    opt("r", "number", "null", "Lợi suất yêu cầu (khi biết, suy ra g)"),
    opt("g", "number", "null", "Tăng trưởng dài hạn (khi biết, suy ra r)"),
};

// Each row gives name, group, description, reference text, its argument list and its handler.
// find_function scans the rows in this order. Adding or removing a row or argument changes the
// counts that the static_asserts below pin.
constexpr FunctionSpec kFunctionTable[] = {
    {"hpr", "returns", "Lợi suất nắm giữ (P1 − P0 + I1)/P0, tách lãi vốn và thu nhập.",
     "CFA L1 QM LM1 Eq.1 p.17", kHprArgs, &h::hpr},
    {"mean_return", "returns", "Lợi suất trung bình cộng, nhân hoặc điều hoà (điều hoà tính trên 1 + r).",
     "CFA L1 QM LM1 Eq.2–4 p.17–24", kMeanReturnArgs, &h::mean_return},
    {"annualize", "returns", "Năm hoá lợi suất một kỳ: (1 + R)^c − 1, c = 365/days hoặc c = per_year.",
     "CFA L1 QM LM1 Eq.8 p.38", kAnnualizeArgs, &h::annualize},
    {"twr", "returns",
     "Lợi suất theo thời gian: định giá ngay trước mỗi dòng tiền ngoài, nối lợi suất các kỳ con.",
     "CFA L1 QM LM1 p.32–33, Eq.6", kTwrArgs, &h::twr},
    {"irr", "returns", "Lợi suất theo dòng tiền (IRR) trên lưới kỳ đều; năm hoá bằng lãi kép.",
     "CFA L1 QM LM1 Eq.5 p.28, p.36", kIrrArgs, &h::irr},
    {"xirr", "returns", "Lợi suất theo dòng tiền trên ngày thực, quy ước Actual/365 (như Excel XIRR).",
     "CFA L1 QM LM1 Eq.5 p.28; Excel XIRR", kXirrArgs, &h::xirr},
    {"nav_return", "returns",
     "Lợi suất đơn vị quỹ, tái đầu tư phân phối theo NAV ngày không hưởng quyền; tách lãi vốn và thu nhập.",
     "CFA L1 QM LM1 Eq.1 p.17 (HPR có thu nhập)", kNavReturnArgs, &h::nav_return},
    {"net_return_chain", "returns",
     "Trước phí → sau phí quản lý → có đòn bẩy → sau thuế → thực, theo đúng trình tự giáo trình.",
     "CFA L1 QM LM1 Eq.14–15 p.41–44, PP13", kNetReturnChainArgs, &h::net_return_chain},
    {"fund_report", "returns",
     "Lợi suất tổng bình quân năm 12/36/60 tháng và từ khi thành lập (tách lãi vốn, thu nhập), tỷ lệ chi "
     "phí, "
     "vòng quay.",
     "Thông tư 98/2020/TT-BTC Phụ lục XXV", kFundReportArgs, &h::fund_report},
    {"portfolio_returns", "holdings",
     "Lợi suất danh mục từ lợi suất tài sản và tỷ trọng mục tiêu; tỷ trọng tự trôi, tái cân bằng theo lịch "
     "hoặc "
     "theo biên, có chi phí giao dịch.",
     "CFA L1 PM LM4 p.198–200", kPortfolioReturnsArgs, &h::portfolio_returns},
    {"contribution", "holdings",
     "Đóng góp vào lợi suất w_đầu kỳ × r từng kỳ; nối nhiều kỳ theo Cariño, tổng đúng bằng lợi suất luỹ kế.",
     "Cariño (1999); Bacon (2008) ch.5", kContributionArgs, &h::contribution},
    {"taa_contribution", "holdings",
     "Đóng góp của phân bổ chiến thuật Σ(w_thực − w_chính sách)·r = R_thực − R_chính sách.",
     "CFA L1 PM LM4 Ex.11 p.198–200", kTaaContributionArgs, &h::taa_contribution},
    {"lot_round", "holdings",
     "Đổi tỷ trọng thành số cổ phiếu chẵn lô (100) với vốn cho trước, phân bổ tiền thừa theo mức thiếu hụt "
     "tỷ "
     "trọng.",
     "Quy định lô HOSE, HNX (Quyết định 17/QĐ-HĐTV)", kLotRoundArgs, &h::lot_round},
    {"covariance", "risk",
     "Ma trận hiệp phương sai: mẫu (n − 1), Ledoit–Wolf co về đơn vị (như sklearn), hoặc EWMA trung bình 0.",
     "CFA L1 QM LM3 Eq.10; Ledoit & Wolf (2004); RiskMetrics (1996)", kCovarianceArgs, &h::covariance},
    {"portfolio_risk", "risk",
     "Độ lệch chuẩn danh mục √(wᵀΣw) và đóng góp rủi ro Euler: biên, thành phần (tổng = σ), tỷ lệ.",
     "CFA L1 QM LM5 Eq.6; Litterman (1996)", kPortfolioRiskArgs, &h::portfolio_risk},
    {"risk_decomposition", "risk",
     "Tách phương sai thành hệ thống β²σm² và phi hệ thống σi² − β²σm² theo mô hình một chỉ số.",
     "CFA L1 PM LM2 p.89, p.105", kRiskDecompositionArgs, &h::risk_decomposition},
    {"ex_ante_tracking_error", "risk",
     "Tracking error dự kiến √(aᵀΣa), a = tỷ trọng danh mục − tỷ trọng chuẩn.",
     "CFA L1 PM LM4 p.173 (định nghĩa); Grinold & Kahn (2000)", kExAnteTrackingErrorArgs,
     &h::ex_ante_tracking_error},
    {"parametric_var", "risk",
     "VaR danh mục theo phân phối chuẩn z·σp − μp (giá trị dương) và VaR thành phần (tổng = VaR).",
     "CFA L1 QM LM5 p.177, PM LM6 p.279 (định nghĩa); Jorion, Value at Risk", kParametricVarArgs,
     &h::parametric_var},
    {"stress", "risk", "Lợi suất danh mục dưới cú sốc khai báo theo từng tài sản, kèm đóng góp từng tài sản.",
     "CFA L1 PM LM6 p.280", kStressArgs, &h::stress},
    {"scenario_replay", "risk",
     "Chạy lại một giai đoạn lịch sử trên danh mục hiện tại (nắm giữ, tỷ trọng tự trôi): lợi suất luỹ kế, "
     "sụt "
     "giảm tối đa.",
     "CFA L1 PM LM6 p.280 (kịch bản)", kScenarioReplayArgs, &h::scenario_replay},
    {"crisis_covariance", "risk",
     "Ma trận hiệp phương sai với độ lệch chuẩn hiện tại và ma trận tương quan của giai đoạn khủng hoảng.",
     "Thực hành stress test tương quan", kCrisisCovarianceArgs, &h::crisis_covariance},
    {"diversification_ratio_cfa", "risk",
     "σ danh mục chia đều / trung bình σ từng tài sản; càng thấp càng đa dạng.", "CFA L1 PM LM3 p.136",
     kDiversificationRatioArgs, &h::diversification_ratio_cfa},
    {"concentration", "risk",
     "Mức tập trung: HHI = Σw², số mã hiệu dụng 1/HHI, tỷ trọng lớn nhất, tổng 5 mã lớn nhất.",
     "Herfindahl–Hirschman áp lên tỷ trọng", kConcentrationArgs, &h::concentration},
    {"liquidity_days", "risk",
     "Số phiên cần để bán hết từng vị thế khi mỗi phiên bán tối đa một tỷ lệ khối lượng bình quân.",
     "Thực hành quản trị thanh khoản", kLiquidityDaysArgs, &h::liquidity_days},
    {"fund_investor", "fees",
     "Kết quả của nhà đầu tư quỹ mở: phí mua, phí bán theo thời gian nắm giữ (FIFO), thuế khi bán có miễn "
     "sau N "
     "năm, MWR.",
     "Thông tư 98/2020/TT-BTC Điều 34; Luật 109/2025/QH15 Điều 5, 13", kFundInvestorArgs, &h::fund_investor},
    {"min_variance", "construct",
     "Danh mục phương sai nhỏ nhất với cận tỷ trọng (mặc định chỉ mua), giải chính xác bằng tập hoạt; trả "
     "trạng "
     "thái và phần dư KKT.",
     "CFA L1 PM LM1 p.48–49 (GMV); Nocedal & Wright Alg. 16.3", kMinVarianceArgs, &h::min_variance},
    {"efficient_return", "construct",
     "Danh mục phương sai nhỏ nhất đạt lợi suất kỳ vọng mục tiêu; báo lỗi nếu mục tiêu ngoài khoảng đạt "
     "được.",
     "Markowitz (1952); CFA L1 PM LM1 p.48–50", kEfficientReturnArgs, &h::efficient_return},
    {"efficient_risk", "construct",
     "Lợi suất kỳ vọng cao nhất với biến động không vượt mục tiêu (nhánh hiệu quả của đường biên).",
     "CFA L1 PM LM4 Ex.10 p.195–196", kEfficientRiskArgs, &h::efficient_risk},
    {"max_sharpe", "construct",
     "Danh mục tiếp tuyến: Sharpe lớn nhất trên đường biên với cận tỷ trọng; khi cận dưới bằng 0 thì nghiệm "
     "chính "
     "xác trên mặt tối ưu.",
     "CFA L1 PM LM1 p.50–51, Ex.8 p.54–57", kMaxSharpeArgs, &h::max_sharpe},
    {"frontier", "construct",
     "Các điểm của đường biên hiệu quả từ danh mục phương sai nhỏ nhất tới lợi suất đạt được cao nhất (chỉ "
     "nhánh "
     "hiệu quả).",
     "CFA L1 PM LM1 p.48–49", kFrontierArgs, &h::frontier},
    {"risk_parity", "construct",
     "Đóng góp rủi ro bằng nhau (hoặc theo ngân sách): Newton trên dạng lồi của Spinu, chỉ mua; trả độ lệch "
     "so với "
     "ngân sách.",
     "Maillard, Roncalli & Teïletche (2010); Spinu (2013); CFA L1 PM LM4 p.201 (risk parity)",
     kRiskParityArgs, &h::risk_parity},
    {"black_litterman", "construct",
     "Lợi suất và hiệp phương sai hậu nghiệm Black–Litterman; Ω mặc định diag(τPΣPᵀ), hoặc mức tin cậy "
     "Idzorek.",
     "Black & Litterman (1992); He & Litterman (1999); Idzorek (2005)", kBlackLittermanArgs,
     &h::black_litterman},
    {"capital_allocation", "construct",
     "Đường phân bổ vốn: lợi suất, biến động khi đặt tỷ trọng w vào danh mục rủi ro; lãi vay riêng khi w > 1 "
     "(CML "
     "gãy khúc).",
     "CFA L1 PM LM1 p.28; LM2 p.78–84", kCapitalAllocationArgs, &h::capital_allocation},
    {"ddm", "valuation",
     "Giá trị theo chiết khấu cổ tức: Gordon, nhiều giai đoạn hoặc cổ tức khai báo, cộng giá trị cuối kỳ; "
     "báo tỷ "
     "trọng giá trị cuối kỳ. Kết quả mô hình.",
     "CFA L1 Equity LM8 Eq.9, 11–13, Ex.7–10", kDdmArgs, &h::ddm},
    {"implied_return", "valuation", "Lợi suất yêu cầu ngầm định trong giá theo Gordon: r = D1/P + g.",
     "CFA L1 QM LM2 Eq.21 p.73", kImpliedReturnArgs, &h::implied_return},
    {"implied_growth", "valuation",
     "Tăng trưởng ngầm định trong giá: g = r − D1/P, hoặc chính xác từ D0: g = (rP − D0)/(P + D0).",
     "CFA L1 QM LM2 Eq.22 p.73", kImpliedGrowthArgs, &h::implied_growth},
    {"justified_pe", "valuation", "P/E hợp lý theo cơ bản: forward = p/(r − g), trailing = p(1 + g)/(r − g).",
     "CFA L1 Equity LM8 Eq.15, Ex.12", kJustifiedPeArgs, &h::justified_pe},
    {"pe_implied", "valuation", "Từ P/E forward và tỷ lệ chi trả, suy ra r (khi biết g) hoặc g (khi biết r).",
     "CFA L1 QM LM2 Eq.24 p.75", kPeImpliedArgs, &h::pe_implied},
};

// The closed set of argument type texts. table_is_well_formed refuses any other, and type_schema
// maps each one to a JSON schema.
constexpr std::string_view kArgTypes[] = {"number",     "date",     "number[]",        "date[]",
                                          "number[][]", "object[]", "number|number[]", "string"};

// A default its handler can take from the row: null or a number for the number kinds, a plain
// string for a text.
constexpr bool default_is_readable(const ArgSpec& arg) {
  // No default, or the "null" default, is always readable: the handler treats the argument as
  // absent.
  if (!arg.default_text || *arg.default_text == "null") return true;
  // For the scalar number kinds, including date and the number-or-array kind, the text must have
  // parsed to a number. For example, "0.94" passes, while "1e3" or "-1" would fail the build.
  if (arg.type == "number" || arg.type == "date" || arg.type == "number|number[]") {
    return arg.default_value.has_value();
  }
  // String kinds need a quoted text without escapes, because arg_string_or_default only strips the
  // quotes.
  if (arg.type == "string") return is_plain_string_text(*arg.default_text);
  // Array and object kinds are not checked further here; their texts such as "0" or "[]" only need
  // to parse as JSON when the catalog is built.
  return true;
}

// What the rows promise their readers: 38 functions and 144 arguments; one to nine arguments per
// function, at least one of them required; known types; defaults their handlers can read; names
// unique within their scope.
constexpr bool table_is_well_formed() {
  // Running total of arguments over all rows, compared with 144 at the end so that any added or
  // removed argument shows up at compile time.
  std::size_t total = 0;
  for (std::size_t r = 0; r < std::size(kFunctionTable); ++r) {
    const FunctionSpec& row = kFunctionTable[r];
    // Zero or more than nine arguments, or a null handler, fails the row.
    if (row.arguments.empty() || row.arguments.size() > 9 || row.handler == nullptr) return false;
    // Compares each name with all earlier rows, which keeps function names unique so that
    // find_function's first match is the only one.
    for (std::size_t q = 0; q < r; ++q) {
      if (kFunctionTable[q].name == row.name) return false;
    }
    bool has_required = false;
    for (std::size_t i = 0; i < row.arguments.size(); ++i) {
      const ArgSpec& arg = row.arguments[i];
      // At least one argument must lack a default. The loop keeps checking the other arguments
      // after finding one.
      has_required = has_required || !arg.default_text.has_value();
      bool known_type = false;
      // A linear membership test against kArgTypes.
      for (std::string_view t : kArgTypes) known_type = known_type || t == arg.type;
      if (!known_type || arg.description.empty() || !default_is_readable(arg)) return false;
      // Argument names must be unique within their own row only; the same name may recur across
      // functions.
      for (std::size_t j = 0; j < i; ++j) {
        if (row.arguments[j].name == arg.name) return false;
      }
    }
    if (!has_required) return false;
    // Counted only for rows that passed every check, since any failure returns false at once.
    total += row.arguments.size();
  }
  // Both a row count change and an argument count change need these pinned numbers updated.
  return total == 144;
}

// Fails the build if a row is added or removed without updating this count and the total in
// table_is_well_formed.
static_assert(std::size(kFunctionTable) == 38);
// Evaluated by the compiler, so a malformed row, an unparsable number default or a duplicate name
// stops the build instead of failing at run time.
static_assert(table_is_well_formed());

// --- catalog -------------------------------------------------------------------------------------

Json number_schema() {
  Json s = Json::object();
  s["type"] = "number";
  return s;
}

// Takes the item schema by value and moves it into the array schema, so nested calls build
// number[][] without copies.
Json array_schema(Json items) {
  Json s = Json::object();
  s["type"] = "array";
  s["items"] = std::move(items);
  return s;
}

// The members that an argument's type fixes, in their order.
Json type_schema(std::string_view type) {
  // Dates share the number schema, so the catalog describes a date as a JSON number.
  if (type == "number" || type == "date") return number_schema();
  // The date array maps to an array of numbers as well.
  if (type == "number[]" || type == "date[]") return array_schema(number_schema());
  if (type == "number[][]") return array_schema(array_schema(number_schema()));
  if (type == "object[]") {
    Json item = Json::object();
    item["type"] = "object";
    return array_schema(std::move(item));
  }
  // The number-or-array kind is the only one described with oneOf: either a single number or an
  // array of numbers.
  if (type == "number|number[]") {
    Json s = Json::object();
    s["oneOf"] = Json::array({number_schema(), array_schema(number_schema())});
    return s;
  }
  // Reached only by "string" for the types that the table check admits.
  Json s = Json::object();
  s["type"] = "string";
  return s;
}

// The argument's schema is its type's schema plus its description and, for optional arguments, a
// default.
Json argument_schema(const FunctionSpec& spec, const ArgSpec& arg) {
  Json s = type_schema(arg.type);
  s["description"] = arg.description;
  if (arg.default_text) {
    // The default text is parsed at run time here, not at compile time. A "null" default becomes
    // JSON null in the schema, and "[]" an empty array.
    Result<Json> value = parse_args_text(*arg.default_text);
    if (!value) {
      throw InternalFault("the default of `" + std::string(arg.name) + "` of `" + std::string(spec.name) +
                          "` is not JSON: " + value.error().message);
    }
    // The default is stored as the parsed JSON value rather than as its text, so "0.05" appears as
    // a number and "\"auto\"" as a string.
    s["default"] = std::move(value).value();
  }
  return s;
}

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const FunctionSpec> function_table() noexcept { return kFunctionTable; }

// A linear scan over the 38 rows; the returned pointer refers to static storage.
const FunctionSpec* find_function(std::string_view name) noexcept {
  for (const FunctionSpec& spec : kFunctionTable) {
    // Names are unique by the compile-time check, so the first match is the only one.
    if (spec.name == name) return &spec;
  }
  // nullptr tells callers the name is unknown; call_function turns it into an error.
  return nullptr;
}

// Builds one function's catalog entry: its name, group, description, reference text and a JSON
// object schema of its parameters. This may throw InternalFault through argument_schema.
Json function_catalog_entry(const FunctionSpec& spec) {
  Json properties = Json::object();
  Json required = Json::array();
  // Each declared argument becomes one property, keyed by its name.
  for (const ArgSpec& arg : spec.arguments) {
    properties[std::string(arg.name)] = argument_schema(spec, arg);
    // Required arguments are listed in declaration order. For example, hpr lists p0 and p1 but not
    // income.
    if (!arg.default_text) required.push_back(arg.name);
  }
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);

  Json entry = Json::object();
  entry["name"] = spec.name;
  entry["group"] = spec.group;
  entry["describe"] = spec.describe;
  entry["standard"] = spec.standard;
  entry["parameters"] = std::move(parameters);
  return entry;
}

// Validates the call shape, then hands the whole args object and the matched row to the handler.
Result<Json> call_function(std::string_view name, const Json& args) {
  // Checked before the name lookup, so an object is required even for an unknown function name.
  if (!args.is_object()) return invalid_parameter_error("tham số phải là một đối tượng JSON");
  // Names are matched exactly, with no case folding or trimming.
  const FunctionSpec* spec = find_function(name);
  if (spec == nullptr) {
    std::string message = "không có hàm `";
    message.append(name).append("`; xem portfolio.catalog()");
    return DavivError{std::string(codes::kUnknownFunction), std::move(message)};
  }
  // Only unknown keys are refused here. Whether required arguments are present and whether values
  // have the right types is not checked in this function.
  for (const auto& item : args.items()) {
    const std::string& key = item.key();
    bool declared = false;
    // A linear scan over at most nine declared arguments.
    for (const ArgSpec& arg : spec->arguments) {
      if (arg.name == key) {
        declared = true;
        break;
      }
    }
    // The first undeclared key, in the order args.items() yields them, ends the call with an
    // invalid-parameter error naming the function and that key.
    if (!declared) {
      std::string message = "`";
      message.append(spec->name).append("` không có tham số `").append(key).append("`");
      return invalid_parameter_error(std::move(message));
    }
  }
  // The row is passed along so that the handler can look up its own defaults through
  // arg_string_or_default.
  return spec->handler(args, *spec);
}

// --- defaults ------------------------------------------------------------------------------------

void throw_no_default(const FunctionSpec& row, std::string_view name, std::string_view kind) {
  // Builds a message such as "`mean_return` declares no text default for `kind`".
  std::string message = "`";
  message.append(row.name).append("` declares no ").append(kind).append(" default for `").append(name);
  throw InternalFault(message + "`");
}

// Returns the argument's string value from args, or the row's declared text default with its
// quotes removed when args omits it.
Result<std::string> arg_string_or_default(const Json& args, const FunctionSpec& row, std::string_view name) {
  for (const ArgSpec& arg : row.arguments) {
    // The argument must both exist in the row and have a quoted default. A "null" or numeric
    // default does not match, and the search goes on to the throw.
    if (arg.name == name && arg.default_text && is_plain_string_text(*arg.default_text)) {
      const std::string_view text = *arg.default_text;
      // Strips the surrounding quotes. For example, "\"geometric\"" becomes geometric, which is
      // then passed as the fallback to arg_string_or.
      return arg_string_or(args, name, text.substr(1, text.size() - 2));
    }
  }
  // Asking for a name without a string default is reported as an InternalFault, not as a caller
  // error.
  throw_no_default(row, name, "text");
}

}  // namespace kd::portfolio
