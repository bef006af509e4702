// Fuzz target: the readers of texts that come from files and services of the local state: strict
// Base64, RFC 3339 times, strict JSON and the service's error bodies.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/error_response.hpp"
#include "common/base64.hpp"
#include "common/json_guard.hpp"
#include "common/rfc3339.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Only canonical text decodes, so encoding the bytes again gives the text back.
  if (const auto bytes = kd::base64_decode(text)) check(kd::base64_encode(*bytes) == text);

  if (const auto t = kd::parse_rfc3339(text)) {
    check(kd::utc_time(t->seconds, t->nanos) == t);
    check(kd::parse_rfc3339(kd::format_rfc3339_z(*t)) == t);
    check(kd::parse_rfc3339(kd::format_rfc3339(*t)) == t);
  }

  if (const auto value = kd::parse_json_strict(text)) {
    // What was read writes out as JSON that reads again under the same rules.
    check(static_cast<bool>(kd::parse_json_strict(value->dump())));
  }

  const auto body = kd::client::read_error_body(text);
  kd::client::HttpResponse response;
  response.status = size > 1 ? static_cast<std::uint16_t>(data[0] * 3) : 500;
  response.body = std::string(text);
  response.headers.emplace_back("retry-after", std::string(text.substr(0, 8)));
  const auto error = kd::client::error_from_response(response);
  check(error.code.starts_with("KESTOVA_AUTH_"));
  check(!(body && body->error && error.code == "KESTOVA_AUTH_REQUEST_INVALID") ||
        error.message == *body->error);
  return 0;
}
