// A command-line driver of the service client for the Python tests (tests/py/test_client.py), which
// run it against their fake service. It prints one JSON object: the result, or the AuthError.
//
//   kestova_client_tool info
//   kestova_client_tool base-override
//   kestova_client_tool get-config BASE NAME [KEY_HEX]
//   kestova_client_tool get-config-times N BASE NAME [KEY_HEX]   (a JSON array of N results)
//   kestova_client_tool verify FORMAT PREFIX_HEX [KEYS_FILE]   (the envelope on standard input;
//                                                               without KEYS_FILE the built-in keys)
//   kestova_client_tool send METHOD URL BODY_LIMIT [NAME VALUE]...   (the body on standard input;
//                                                               BODY_LIMIT "-" for none)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/config.hpp"
#include "client/http.hpp"
#include "client/signed.hpp"
#include "common/build_settings.hpp"

namespace {

using nlohmann::ordered_json;
namespace client = kd::client;
namespace service_error = kd::service_error;

std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    std::fprintf(stderr, "not lowercase hexadecimal\n");
    std::exit(2);
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json error_json(const service_error::AuthError& e) {
  return ordered_json{{"error",
                       {{"code", e.code},
                        {"kind", service_error::kind_name(e.kind)},
                        {"message", e.message},
                        {"message_vi", optional_text(e.message_vi)},
                        {"retryable", e.retryable},
                        {"action", optional_text(e.action)}}}};
}

int print(const ordered_json& out) {
  std::cout << out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kestova_client_tool info | base-override | get-config BASE NAME [KEY_HEX] | "
               "get-config-times N BASE NAME [KEY_HEX] | "
               "verify FORMAT PREFIX_HEX [KEYS_FILE] | send METHOD URL BODY_LIMIT [NAME VALUE]...\n");
  return 2;
}

int info() {
  ordered_json ids = ordered_json::array();
  for (const auto& [id, key] : client::builtin_signing_keys()) ids.push_back(id);
  return print({{"build_mode", kd::build::kStoreBuildMode},
                {"service_base", std::string(kd::build::kServiceBase)},
                {"builtin_key_ids", ids}});
}

// The override is read once: a later change of the variable is not seen.
int base_override() {
  const std::optional<std::string> first = client::service_base_override();
  setenv("KESTOVA_API_BASE", "https://changed.kestova.test", 1);
  return print({{"first", optional_text(first)},
                {"after_change", optional_text(client::service_base_override())},
                {"service_base", std::string(client::service_base())}});
}

// One fetch of BASE NAME [KEY_HEX], as the result or the error.
ordered_json fetch_config(const std::vector<std::string>& args) {
  auto http = client::HttpClient::create(args[0]);
  if (!http) return error_json(http.error());
  std::optional<std::string> key;
  if (args.size() > 2) key = from_hex(args[2]);
  auto text = client::get_config(*http, key, args[1]);
  if (!text) return error_json(text.error());
  return {{"text", *text}};
}

int get_config(const std::vector<std::string>& args) { return print(fetch_config(args)); }

// The same fetch N times over in this process, as a service's error storm reaches a client.
int get_config_times(const std::vector<std::string>& args) {
  const unsigned long times = std::stoul(args[0]);
  const std::vector<std::string> fetch(args.begin() + 1, args.end());
  ordered_json out = ordered_json::array();
  for (unsigned long i = 0; i < times; ++i) out.push_back(fetch_config(fetch));
  return print(out);
}

int verify(const std::vector<std::string>& args) {
  const std::string envelope((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string prefix = from_hex(args[1]);
  client::SigningKeys keys = client::builtin_signing_keys();
  if (args.size() > 2) {
    std::ifstream in(args[2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = client::parse_signing_keys(text);
    if (!parsed) return print(error_json(parsed.error()));
    keys = std::move(parsed).value();
  }
  auto payload = client::verify_envelope(keys, envelope, args[0], kd::as_bytes(prefix));
  if (!payload) return print(error_json(payload.error()));
  return print({{"payload_hex", kd::hex_lower(*payload)}});
}

// One request of the transport itself, as usage telemetry sends them.
int send(const std::vector<std::string>& args) {
  client::HttpRequest request;
  request.method = args[0];
  request.url = args[1];
  client::HttpSettings settings;
  if (args[2] != "-") settings.body_limit = std::stoul(args[2]);
  for (std::size_t i = 3; i + 1 < args.size(); i += 2) request.headers.emplace_back(args[i], args[i + 1]);
  if (request.method == "POST") {
    request.body.emplace((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  }
  auto sent = client::send_request(request, settings);
  if (!sent) return print({{"failure", sent.error()}});
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : sent->headers) headers.push_back({name, value});
  return print(
      {{"status", sent->status},
       {"headers", headers},
       {"body_hex", sent->body ? ordered_json(kd::hex_lower(kd::as_bytes(*sent->body))) : ordered_json()},
       {"read_error", sent->read_error}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "info" && args.empty()) return info();
  if (command == "base-override" && args.empty()) return base_override();
  if (command == "get-config" && (args.size() == 2 || args.size() == 3)) return get_config(args);
  if (command == "get-config-times" && (args.size() == 3 || args.size() == 4)) return get_config_times(args);
  if (command == "verify" && (args.size() == 2 || args.size() == 3)) return verify(args);
  if (command == "send" && args.size() >= 3 && args.size() % 2 == 1) return send(args);
  return usage();
}
