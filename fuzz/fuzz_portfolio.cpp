// Fuzz target: portfolio_call's road through the engine — the argument text reader, call_function
// with any name and any document, the argument readers and the handlers behind it, the result
// writer — and month arithmetic on any day and month count.
//
// Input: a function name, a line feed, then the JSON text of the arguments. The name "#add_months"
// takes the first 16 bytes of the rest as a day number and a month count instead.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

  kd::Result<pf::Json> doc = pf::parse_args_text(text);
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
