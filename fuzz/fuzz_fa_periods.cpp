// Fuzz target: statement period labels and template names, as the frame reads them from callers,
// and the period arithmetic that follows a parsed label (end day, steps back).
#include <cstdint>
#include <string>
#include <string_view>

#include "fa/eval.hpp"
#include "fa/periods.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = kd::fa::trim_white_space(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  check(kd::fa::trim_white_space(trimmed) == trimmed);

  if (const auto key = kd::fa::parse_period(text)) {
    check(key->form == kd::fa::PeriodForm::Year ? key->quarter == 0 : key->quarter >= 1 && key->quarter <= 4);
    // The label written back reads as the same period.
    const auto again = kd::fa::parse_period(kd::fa::period_text(*key));
    check(again && *again == *key);
    (void)kd::fa::period_end_day(*key);
    (void)kd::fa::period_end_day(kd::fa::PeriodKey::of_annual(key->year));
    kd::fa::PeriodKey k = *key;
    for (int i = 0; i < 6; ++i) {
      k = kd::fa::step_back(k);
      (void)kd::fa::period_end_day(k);
    }
    (void)kd::fa::period_end_day(kd::fa::year_back(*key));
  }

  const kd::fa::Template t = kd::fa::parse_template(text);
  if (t != kd::fa::Template::None) {
    const std::string_view code = kd::fa::template_text(t);
    check(!code.empty() && kd::fa::parse_template(code) == t);
  }
  return 0;
}
