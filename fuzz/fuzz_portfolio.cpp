// Fuzz target: portfolio_call's road through the engine — the argument text reader, call_function
// with any name and any document, the argument readers and the handlers behind it, the result
// writer — and month arithmetic on any day and month count. Both argument text readers read every
// input: the fast one must give the complete one's document whenever it takes a text, and
// parse_args_text the complete one's document or message.
//
// Input: a function name, a line feed, then the JSON text of the arguments. The name "#add_months"
// takes the first 16 bytes of the rest as a day number and a month count instead, and the name
// "#numbers" makes the rest into an array of number literals of every form (shortest, 17 digits,
// fixed and exponent forms, the point halfway to the next double, long digit strings,
// integers at the ends of both ranges) for both readers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "portfolio/args.hpp"
#include "portfolio/table.hpp"

namespace {

namespace pf = kd::portfolio;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether bytes are UTF-8 text: the JSON writer refuses a string that is not.
bool is_text(std::string_view bytes) {
  try {
    static_cast<void>(pf::Json(std::string(bytes)).dump());
    return true;
  } catch (const pf::Json::type_error&) {
    return false;
  }
}

// The same document: the same kinds (signed, unsigned, float), doubles bit for bit, the same keys
// in the same order.
bool same_json(const pf::Json& a, const pf::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
    }
    return true;
  }
  return a == b;
}

bool known_code(const kd::DavivError& e) {
  return e.code == kd::codes::kInvalidParameter || e.code == kd::codes::kInputData ||
         e.code == kd::codes::kUnknownFunction;
}

void fuzz_months(std::string_view rest) {
  char bytes[16] = {};
  std::copy_n(rest.begin(), std::min(rest.size(), sizeof bytes), bytes);
  std::int64_t day = 0;
  std::int64_t months = 0;
  std::memcpy(&day, bytes, 8);
  std::memcpy(&months, bytes + 8, 8);
  const pf::DayNumber to = pf::add_months(day, months);
  check(pf::add_months(day, 0) == day);
  if (months >= 0) check(to >= day);
  if (months <= 0) check(to <= day);
}

// One number literal from the fuzzer's bytes; not always a finite double, nor always JSON.
std::string number_literal(FuzzedDataProvider& in) {
  char buffer[512];
  const double v = kd::fuzz::edge_double(in);
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      break;
    case 1:
      std::snprintf(buffer, sizeof buffer, "%.*e", in.ConsumeIntegralInRange<int>(0, 40), v);
      break;
    case 2:
      std::snprintf(buffer, sizeof buffer, "%.*f", in.ConsumeIntegralInRange<int>(1, 30), v);
      break;
    case 3: {  // halfway to the next double up, where the rounding decides
      const double up = std::nextafter(v, std::numeric_limits<double>::infinity());
      std::snprintf(buffer, sizeof buffer, "%.*Le", in.ConsumeIntegralInRange<int>(16, 60),
                    (static_cast<long double>(v) + up) / 2);
      break;
    }
    case 4:
      return std::to_string(in.ConsumeIntegral<std::int64_t>());
    case 5:
      return std::to_string(in.ConsumeIntegral<std::uint64_t>()) + (in.ConsumeBool() ? "0" : "");
    default: {  // digits as the bytes give them, with a point and an exponent perhaps
      std::string digits = in.ConsumeRandomLengthString(400);
      for (char& c : digits) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
      if (digits.empty()) digits = "0";
      if (in.ConsumeBool()) digits.insert(in.ConsumeIntegralInRange<std::size_t>(1, digits.size()), ".");
      if (in.ConsumeBool()) digits += "e" + std::to_string(in.ConsumeIntegralInRange<int>(-700, 700));
      return (in.ConsumeBool() ? "-" : "") + digits;
    }
  }
  return buffer;
}

// Both readers on an array of number literals: the fast one, when it takes the text, gives the
// complete one's document.
void fuzz_numbers(std::string_view rest) {
  FuzzedDataProvider in(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  std::string text = "[";
  for (int k = in.ConsumeIntegralInRange<int>(1, 64); k > 0; --k) {
    text += number_literal(in);
    text += k > 1 ? "," : "]";
  }
  const kd::Result<pf::Json> complete = pf::read_args_text_complete(text);
  const std::optional<pf::Json> fast = pf::read_args_text_fast(text);
  if (fast) check(complete.ok() && same_json(*fast, *complete));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view name = input.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  if (name == "#add_months") {
    fuzz_months(text);
    return 0;
  }
  if (name == "#numbers") {
    fuzz_numbers(text);
    return 0;
  }

  kd::Result<pf::Json> doc = pf::parse_args_text(text);
  const kd::Result<pf::Json> complete = pf::read_args_text_complete(text);
  const std::optional<pf::Json> fast = pf::read_args_text_fast(text);
  if (fast) check(complete.ok() && same_json(*fast, *complete));
  check(doc.ok() == complete.ok());
  if (doc.ok()) {
    check(same_json(*doc, *complete));
  } else {
    check(doc.error() == complete.error());
  }
  if (!doc) {
    check(doc.error().code == kd::codes::kInvalidParameter);
    check(doc.error().message.starts_with("tham số không phải JSON hợp lệ: "));
    check(is_text(doc.error().message));
    return 0;
  }
  // What the reader took is JSON again once written (overflowing literals as null).
  check(pf::parse_args_text(pf::compact_json(*doc)).ok());

  const kd::Result<pf::Json> out = pf::call_function(name, *doc);
  if (!out) {
    check(known_code(out.error()) && !out.error().message.empty());
    // Messages are text whenever the name is (the module hands over names that are).
    if (is_text(name)) check(is_text(out.error().message));
    return 0;
  }
  check(pf::find_function(name) != nullptr && doc->is_object());
  const std::string written = pf::compact_json(*out);
  const kd::Result<pf::Json> back = pf::parse_args_text(written);
  check(back.ok() && *back == *out);
  return 0;
}
