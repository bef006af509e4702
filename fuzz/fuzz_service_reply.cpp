// Fuzz target: the readers of the service's replies. The input is cut into the header lines of a
// response as libcurl hands them over, a status, an account key and a body (or a body that could
// not be read); the lines go through the header reader, and the response through the reader of
// configuration replies (statuses, `x-data-format`, the decodings and the error bodies).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/config.hpp"
#include "client/http.hpp"
#include "common/text.hpp"
#include "service_error/service_error.hpp"

namespace {

namespace client = kd::client;
namespace service_error = kd::service_error;
namespace codes = service_error::auth_codes;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::uint16_t kStatuses[] = {200, 204, 299, 100, 0,   300, 302, 400, 401,
                                       404, 409, 418, 429, 500, 503, 599, 999};
constexpr std::string_view kApiKey = "kx_fuzz_0123456789";
constexpr std::string_view kDocument = "client_policy";
constexpr std::size_t kMaxHeaderLines = 12;
constexpr std::size_t kMaxLineBytes = 300;

bool blank(char c) { return c == ' ' || c == '\t'; }

client::ResponseHeaders header_block(FuzzedDataProvider& in) {
  client::ResponseHeaders head;
  const std::size_t lines = in.ConsumeIntegralInRange<std::size_t>(0, kMaxHeaderLines);
  for (std::size_t i = 0; i < lines; ++i) head.take_line(in.ConsumeRandomLengthString(kMaxLineBytes));
  if (in.ConsumeBool()) head.take_line("\r\n");
  for (const auto& [name, value] : head.headers) {
    check(name.find(':') == std::string::npos && (name.empty() || !blank(name.front())));
    check(value.empty() || (!blank(value.front()) && !blank(value.back())));
  }
  return head;
}

bool known_service_code(std::string_view code) {
  return code == codes::kCredentialInvalid || code == codes::kCredentialMissing ||
         code == codes::kRequestInvalid || code == codes::kNetwork || code == codes::kProtocol;
}

void config_reply(FuzzedDataProvider& in, client::ResponseHeaders head) {
  client::HttpResponse response;
  response.status =
      in.ConsumeBool() ? in.PickValueInArray(kStatuses) : in.ConsumeIntegralInRange<std::uint16_t>(0, 999);
  response.headers = std::move(head.headers);
  std::optional<std::string_view> key;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      key = kApiKey;
      break;
    case 1:
      key = std::string_view();
      break;
    default:
      break;
  }
  if (in.ConsumeBool()) {
    response.body = in.ConsumeRemainingBytesAsString();
  } else {
    response.read_error = in.ConsumeRemainingBytesAsString();
  }
  const std::optional<std::string> body = response.body;
  const std::uint16_t status = response.status;
  const auto format = client::first_header(response, "x-data-format");
  const bool plain_format = !format || (*format != "buffer" && *format != "aead-v2");

  const auto text = client::read_config_reply(std::move(response), key, kDocument);
  const bool success = status >= 200 && status <= 299;
  if (text) {
    check(success && kd::valid_utf8(*text));
    if (plain_format) check(body && *text == *body);
    return;
  }
  const service_error::AuthError& e = text.error();
  if (status == 404) {
    check(e.code == codes::kConfigNotFound);
  } else if (success) {
    check(e.code == codes::kConfigMalformed);
  } else {
    check(known_service_code(e.code));
  }
  // Only the request_invalid row takes the service's own text (which may be empty) and no
  // Vietnamese one; every other row has both of its own.
  check(e.code == codes::kRequestInvalid || (!e.message.empty() && e.message_vi));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  config_reply(in, header_block(in));
  return 0;
}
