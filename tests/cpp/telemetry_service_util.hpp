// Stand-ins for the services of the telemetry tests: a transport that answers from the test and
// logs every request, a signer of client-policy documents under a key made for the test run, and
// a collection key pair that opens sealed reports.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/signed.hpp"
#include "common/base64.hpp"
#include "common/build_settings.hpp"
#include "common/bytes.hpp"
#include "crypto/crypto.hpp"
#include "telemetry/transport.hpp"

namespace kd::test {

struct ServiceCall {
  std::string what;  // "policy", "GET" or "POST"
  std::string url;   // empty for "policy"
  std::optional<std::string> api_key;
  std::string body;

  friend bool operator==(const ServiceCall&, const ServiceCall&) = default;
};

// Answers each kind of request with what the test set; a hook of a kind runs while its request is
// "in flight", where another thread or process could act.
class FakeTransport final : public telemetry::Transport {
 public:
  std::optional<std::string> policy_document;
  telemetry::HttpReply status_reply;
  telemetry::HttpReply post_reply;
  std::function<void()> during_policy, during_get, during_post;
  std::vector<ServiceCall> calls;

  std::optional<std::string> fetch_client_policy(const std::optional<std::string>& api_key) override {
    calls.push_back({"policy", "", api_key, ""});
    if (during_policy) during_policy();
    return policy_document;
  }
  telemetry::HttpReply get_json(const std::string& url, const std::string& api_key) override {
    calls.push_back({"GET", url, api_key, ""});
    if (during_get) during_get();
    return status_reply;
  }
  telemetry::HttpReply post_json(const std::string& url, const std::string& api_key,
                                 std::string body) override {
    calls.push_back({"POST", url, api_key, std::move(body)});
    if (during_post) during_post();
    return post_reply;
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const ServiceCall& c : calls) out.push_back(c.what);
    return out;
  }
};

// An Ed25519 key of the test run that signs client-policy documents the way the service does:
// over the build's policy prefix followed by the payload.
class PolicySigner {
 public:
  static constexpr std::string_view kKeyId = "kx-test9";

  PolicySigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("no Ed25519 key");
    std::size_t len = public_key_.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &len) != 1 || len != public_key_.size())
      throw std::runtime_error("no Ed25519 public key");
  }

  client::SigningKeys keys() const { return {{std::string(kKeyId), public_key_}}; }

  std::string document(std::string_view payload) const {
    std::string message(build::kPolicyPrefix);
    message.append(payload);
    std::array<std::uint8_t, crypto::kSignatureBytes> signature{};
    std::size_t len = signature.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    nlohmann::ordered_json envelope = {{"format", "client_policy_v1"},
                                       {"payload", base64_encode(as_bytes(payload))},
                                       {"signature",
                                        {{"alg", "ed25519"},
                                         {"key_id", kKeyId},
                                         {"value", base64_encode(ByteView(signature.data(), len))}}}};
    return envelope.dump();
  }

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  client::SigningKey public_key_{};
};

// A key pair of the collection service, which opens sealed reports as the service does.
struct CollectionKey {
  crypto::SecretKey secret;
  std::array<std::uint8_t, crypto::kKeyBytes> public_key{};

  CollectionKey() {
    if (!crypto::os_random(secret.span()) || !crypto::x25519_public_key(secret.view(), public_key))
      throw std::runtime_error("no X25519 key");
  }

  std::string public_base64() const { return base64_encode(ByteView(public_key.data(), public_key.size())); }

  // The report inside a sealed report's JSON text; none when any member or the tag is wrong.
  std::optional<std::string> open(std::string_view sealed_json) const {
    const auto sealed = nlohmann::ordered_json::parse(sealed_json);
    const auto epk = base64_decode(sealed.at("epk").get<std::string>());
    const auto nonce = base64_decode(sealed.at("n").get<std::string>());
    const auto ct = base64_decode(sealed.at("ct").get<std::string>());
    if (!epk || !nonce || !ct) return std::nullopt;
    crypto::SecretKey shared;
    crypto::SecretKey key;
    if (!crypto::x25519_shared_secret(secret.view(), *epk, shared.span())) return std::nullopt;
    Bytes salt(*epk);
    salt.insert(salt.end(), public_key.begin(), public_key.end());
    const ByteView label = as_bytes(build::kTelemetryLabel);
    if (!crypto::hkdf_sha256(shared.view(), salt, label, key.span())) return std::nullopt;
    std::string aad(build::kTelemetryLabel);
    aad += '\n';
    aad += sealed.at("kid").get<std::string>();
    const auto report = crypto::chacha20poly1305_open(key.view(), *nonce, as_bytes(aad), *ct);
    if (!report) return std::nullopt;
    return std::string(report->begin(), report->end());
  }
};

}  // namespace kd::test
