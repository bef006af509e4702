/*
 * Reads a text list of named Ed25519 public keys into a map, and checks signed JSON envelopes
 * against such a map. verify_envelope parses a strict JSON object with format, payload and a
 * signature object (alg, key_id, value), checks format and algorithm, looks the key up by key_id,
 * decodes payload and signature from Base64, and verifies the signature over the domain prefix
 * followed by the payload, returning the payload bytes. builtin_signing_keys parses the
 * compiled-in list once and aborts the process when it does not parse.
 */
#include "client/signed.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/base64.hpp"
#include "common/build_settings.hpp"
#include "common/json_guard.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"

namespace kd::client {

using service_error::AuthResult;
using service_error::malformed_document_error;
using service_error::Texts;
namespace auth_codes = service_error::auth_codes;

namespace {

// The only signature algorithm an envelope may name.
constexpr std::string_view kAlgorithm = "ed25519";

constexpr Texts kKeyUnknown = {
    "Document is signed with a key that this version of the library does not know",
    "Tài liệu được ký bằng một khoá mà phiên bản thư viện này không biết; vui lòng cập nhật thư viện"};
constexpr Texts kSignatureBad = {"Document failed signature verification",
                                 "Tài liệu không qua được bước kiểm tra chữ ký"};

// Where the first white-space character of the text begins, or npos. Every white-space character
// is at most 3 bytes of UTF-8 and begins with a byte that never continues another character.
std::size_t find_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view window = text.substr(i, 3);
    // trim_white_space moves the start forward only when the window begins with white space: in
    // "main AAAA", i = 4 gives " AA", trimmed to start at 5, so 4 is returned.
    if (trim_white_space(window).data() != window.data()) return i;
  }
  return std::string_view::npos;
}

struct Envelope {
  std::string format;
  std::string payload;
  std::string alg;
  std::string key_id;
  std::string value;
};

bool take_text(const nlohmann::ordered_json& object, std::string_view name, std::string& into) {
  const auto it = object.find(name);
  // A missing or non-text member rejects the whole envelope; other members are ignored.
  if (it == object.end() || !it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

std::optional<Envelope> parse_envelope(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::ordered_json& root = *parsed;
  Envelope e;
  if (!take_text(root, "format", e.format) || !take_text(root, "payload", e.payload)) return std::nullopt;
  const auto signature = root.find("signature");
  if (signature == root.end() || !signature->is_object()) return std::nullopt;
  if (!take_text(*signature, "alg", e.alg) || !take_text(*signature, "key_id", e.key_id) ||
      !take_text(*signature, "value", e.value)) {
    return std::nullopt;
  }
  return e;
}

}  // namespace

AuthResult<SigningKeys> parse_signing_keys(std::string_view text) {
  SigningKeys keys;
  // One key per line, "<key id><white space><Base64 of the key>"; CRLF line ends are accepted, and
  // blank lines or lines starting with "#" are skipped. Empty text yields an empty map, not an
  // error.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;

    const std::size_t gap = find_white_space(line);
    // A line holding only an id has no white space at all.
    if (gap == std::string_view::npos) return malformed_document_error("a signing key line has no key");
    const auto decoded = base64_decode(trim_white_space(line.substr(gap)));
    // SigningKey{}.size() is the key length: any other decoded length is refused.
    if (!decoded || decoded->size() != SigningKey{}.size()) {
      return malformed_document_error("a signing key is not 32 bytes of base64");
    }
    if (!crypto::ed25519_public_key_valid(*decoded)) {
      return malformed_document_error("a signing key is not a valid Ed25519 key");
    }
    SigningKey key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    // A repeated key id takes the key from its later line.
    keys.insert_or_assign(std::string(line.substr(0, gap)), key);
  }
  return keys;
}

const SigningKeys& builtin_signing_keys() {
  // Never destroyed: the telemetry worker may still read them while the process exits.
  static const SigningKeys& keys = *new SigningKeys([] {
    auto parsed = parse_signing_keys(build::kSigningKeys);
    if (!parsed) {
      // The compiled-in keys are part of the build, so a parse failure prints the reason and stops
      // the process; every caller thus gets parsed keys.
      std::fprintf(stderr, "kestova: the compiled-in signing key does not parse: %s\n",
                   debug_text(parsed.error()).c_str());
      std::abort();
    }
    return std::move(parsed).value();
  }());
  return keys;
}

AuthResult<Bytes> verify_envelope(const SigningKeys& keys, std::string_view text,
                                  std::string_view expected_format, ByteView domain_prefix) {
  const auto envelope = parse_envelope(text);
  if (!envelope) return malformed_document_error("not a signed envelope");
  // Format and algorithm are checked before the key lookup, so an unknown key is reported only for
  // an otherwise well-formed envelope.
  if (envelope->format != expected_format) return malformed_document_error("unexpected envelope format");
  if (envelope->alg != kAlgorithm) return malformed_document_error("unknown signature algorithm");
  const auto key = keys.find(envelope->key_id);
  if (key == keys.end()) {
    // Unlike the malformed cases, an unknown key id is a protocol error with its own code and
    // texts asking for an updated library.
    return service_error::protocol_error(auth_codes::kSigningKeyUnknown, kKeyUnknown);
  }
  // White space around the Base64 is trimmed before decoding, for both payload and signature.
  auto payload = base64_decode(trim_white_space(envelope->payload));
  if (!payload) return malformed_document_error("payload is not valid base64");
  const auto signature = base64_decode(trim_white_space(envelope->value));
  if (!signature) return malformed_document_error("signature is not valid base64");
  if (signature->size() != crypto::kSignatureBytes)
    return malformed_document_error("signature has the wrong length");

  // The signed message is domain_prefix followed by the payload bytes, so a signature made under a
  // different prefix does not verify here.
  Bytes message(domain_prefix.begin(), domain_prefix.end());
  message.insert(message.end(), payload->begin(), payload->end());
  if (!crypto::ed25519_verify(key->second, message, *signature)) {
    return service_error::protocol_error(auth_codes::kSignatureInvalid, kSignatureBad);
  }
  // The payload is handed back only after the signature has verified.
  return std::move(*payload);
}

}  // namespace kd::client
