/*
 * Fetches named configuration documents from the service and decodes them. service_base picks the
 * build's base URL, or, in store builds only, an override read once from the environment.
 * get_config sends the request with an optional bearer key and passes the reply to
 * read_config_reply. That function maps status, size and UTF-8 failures to AuthErrors. Then,
 * depending on the x-data-format header, it returns the body as it is, XOR-decodes it from base64
 * ("buffer"), or derives a key with HKDF and opens it with AES-256-GCM ("aead-v2").
 */
#include "client/config.hpp"

#include <cstdlib>
#include <string>

#include "client/error_response.hpp"
#include "common/base64.hpp"
#include "common/build_settings.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"

namespace kd::client {

using service_error::AuthError;
using service_error::AuthErrorKind;
using service_error::AuthResult;
using service_error::Texts;
namespace auth_codes = service_error::auth_codes;

namespace {

constexpr Texts kUnreachable = {"Unable to reach config endpoint",
                                "Không kết nối được máy chủ Kestova (cấu hình)"};
constexpr Texts kNotFound = {"Config not found", "Không tìm thấy cấu hình trên máy chủ"};
constexpr Texts kNotUtf8 = {"Config response is not valid UTF-8",
                            "Cấu hình từ máy chủ không phải văn bản UTF-8"};
constexpr Texts kKeyRequired = {"Encrypted config requires an API key",
                                "Cấu hình đã mã hoá cần khoá API để mở"};
constexpr Texts kLegacyKeyRequired = {"Legacy config format requires an API key",
                                      "Định dạng cấu hình cũ cần khoá API để mở"};
constexpr Texts kNotBase64 = {"Config payload is not valid base64",
                              "Cấu hình từ máy chủ không phải base64 hợp lệ"};
constexpr Texts kDecryptedNotUtf8 = {"Decrypted config is not UTF-8",
                                     "Cấu hình sau khi giải mã không phải văn bản UTF-8"};
constexpr Texts kNoNonce = {"Config payload is too short to contain a nonce",
                            "Cấu hình từ máy chủ quá ngắn, thiếu nonce"};
constexpr Texts kAuthFailed = {"Config payload failed authentication",
                               "Cấu hình từ máy chủ không qua được kiểm tra toàn vẹn"};

constexpr std::string_view kEnvBase = "KESTOVA_API_BASE";
constexpr std::string_view kFormatHeader = "x-data-format";
constexpr std::string_view kFormatBuffer = "buffer";
constexpr std::string_view kFormatAeadV2 = "aead-v2";

// Every decoding failure shares the kConfigMalformed protocol code, and only the texts differ.
AuthError malformed(Texts texts) {
  return service_error::protocol_error(auth_codes::kConfigMalformed, texts);
}

// A failure to reach the endpoint is retryable, unlike the malformed cases.
AuthError unreachable() {
  return service_error::new_auth_error(auth_codes::kNetwork, AuthErrorKind::Network, kUnreachable, true);
}

// Surrounding white space is trimmed before decoding, and invalid base64 yields nullopt.
std::optional<Bytes> decode_payload(std::string_view body) { return base64_decode(trim_white_space(body)); }

}  // namespace

std::optional<std::string> service_base_override_for(std::uint8_t store_build_mode,
                                                     std::optional<std::string_view> value) {
  if (store_build_mode == 0 || !value) return std::nullopt;
  std::string_view base = trim_white_space(*value);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.starts_with("https://") && !base.starts_with("http://")) return std::nullopt;
  return std::string(base);
}

const std::optional<std::string>& service_base_override() {
  // Never destroyed: the telemetry worker may still read it while the process exits.
  static const std::optional<std::string>& once = *new std::optional<std::string>([] {
    std::optional<std::string_view> value;
    if (build::kStoreBuildMode != 0) {
      const char* raw = std::getenv(std::string(kEnvBase).c_str());
      // A value that is not UTF-8 is treated as unset.
      if (raw && valid_utf8(raw)) value = raw;
    }
    // Computed once per process, so later changes to the environment variable are not seen.
    return service_base_override_for(build::kStoreBuildMode, value);
  }());
  return once;
}

std::string_view service_base() {
  const auto& override_base = service_base_override();
  // The view points into the never-destroyed override or a build constant, so it stays valid.
  return override_base ? std::string_view(*override_base) : build::kServiceBase;
}

AuthResult<std::string> get_config(const HttpClient& client, std::optional<std::string_view> api_key,
                                   std::string_view name) {
  HttpRequest request;
  request.url = client.base() + "/api/config/" + std::string(name);
  if (api_key) request.headers.emplace_back("Authorization", "Bearer " + std::string(*api_key));
  HttpSettings settings = client.settings();
  // One byte past the limit tells a body of the limit's length from a longer one.
  settings.body_limit = kConfigBodyLimit + 1;
  auto sent = send_request(request, settings);
  // Only a failed send becomes the retryable network error. Any response, even an error status,
  // goes to read_config_reply.
  if (!sent) return unreachable();
  return read_config_reply(std::move(sent).value(), api_key, name);
}

AuthResult<std::string> read_config_reply(HttpResponse response, std::optional<std::string_view> api_key,
                                          std::string_view name) {
  // A configuration document is small: a body beyond the limit is not taken in, whatever the
  // status, so a broken or hostile reply cannot fill the memory.
  if (response.body && response.body->size() > kConfigBodyLimit) {
    response.body.reset();
    response.read_error = "the response body is longer than " + std::to_string(kConfigBodyLimit) + " bytes";
  }
  // Checked before the general range so a missing document gets kConfigNotFound instead of the
  // error_from_response mapping.
  if (response.status == 404) {
    return service_error::protocol_error(auth_codes::kConfigNotFound, kNotFound);
  }
  // Any other status outside 200 to 299, redirects included, is mapped from the response. An
  // oversized body was cleared above, so only the status defaults apply then.
  if (response.status < 200 || response.status > 299) return error_from_response(response);

  std::optional<std::string_view> format = first_header(response, kFormatHeader);
  if (format && !header_value_usable(*format)) format.reset();
  // Covers both a read that failed and an oversized body, and read_error's text ends both
  // messages.
  if (!response.body) {
    const std::string en = "Config response malformed: " + response.read_error;
    const std::string vi = "Cấu hình từ máy chủ sai định dạng: " + response.read_error;
    return service_error::protocol_error(auth_codes::kConfigMalformed, Texts{en, vi});
  }
  if (!valid_utf8(*response.body)) return malformed(kNotUtf8);

  // Comparison is exact and case-sensitive. A missing, unusable or unknown format, "Buffer" for
  // instance, returns the body as it is.
  const bool buffer = format == kFormatBuffer;
  const bool aead_v2 = format == kFormatAeadV2;
  // Both encoded formats need a key. An absent key gives kKeyRequired, while an empty key passed
  // to the buffer format gives kLegacyKeyRequired there.
  if ((buffer || aead_v2) && !api_key) return malformed(kKeyRequired);
  if (buffer) return decode_config_buffer(*response.body, *api_key);
  if (aead_v2) return decode_config_aead_v2(*response.body, *api_key, name);
  return std::move(*response.body);
}

AuthResult<std::string> decode_config_buffer(std::string_view body, std::string_view api_key) {
  if (api_key.empty()) return malformed(kLegacyKeyRequired);
  auto data = decode_payload(body);
  if (!data) return malformed(kNotBase64);
  std::string text(data->size(), '\0');
  for (std::size_t i = 0; i < data->size(); ++i) {
    // The key repeats over the data: byte i is XORed with key[i mod key length]. Example: key "ab"
    // over three bytes uses a, b, a.
    text[i] = static_cast<char>((*data)[i] ^ static_cast<std::uint8_t>(api_key[i % api_key.size()]));
  }
  if (!valid_utf8(text)) return malformed(kDecryptedNotUtf8);
  return text;
}

AuthResult<std::string> decode_config_aead_v2(std::string_view body, std::string_view api_key,
                                              std::string_view name) {
  auto data = decode_payload(body);
  if (!data) return malformed(kNotBase64);
  // The decoded data must hold a full nonce and at least one more byte. The nonce comes first, and
  // everything after it goes to aes256gcm_open.
  if (data->size() < crypto::kNonceBytes + 1) return malformed(kNoNonce);

  // Appending the name to the info means each config name yields a different key from the same API
  // key and fixed salt.
  std::string info(build::kConfigHkdfInfoPrefix);
  info.append(name);
  crypto::SecretKey key;
  if (!crypto::hkdf_sha256(as_bytes(api_key), as_bytes(build::kConfigHkdfSalt), as_bytes(info), key.span())) {
    return malformed(kAuthFailed);
  }
  const ByteView all(*data);
  // Opens with empty associated data. A failure here and an HKDF failure above both report
  // kAuthFailed.
  auto plain = crypto::aes256gcm_open(key.view(), all.first(crypto::kNonceBytes), {},
                                      all.subspan(crypto::kNonceBytes));
  if (!plain) return malformed(kAuthFailed);
  std::string text(as_text(*plain));
  if (!valid_utf8(text)) return malformed(kDecryptedNotUtf8);
  return text;
}

}  // namespace kd::client
