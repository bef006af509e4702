// Drives usage telemetry's transport and files from a separate process for the Python tests
// (tests/py/test_telemetry_files.py): requests against the fake service, the policy section of a
// signed document, and (on the state folder of this process) the telemetry files.
//
//   kestova_telemetry_tool info                 the build mode
//   kestova_telemetry_tool get URL KEY          GET through the transport; prints the reply
//   kestova_telemetry_tool post URL KEY         POST standard input through the transport
//   kestova_telemetry_tool fetch-policy [KEY]   the client-policy document, or null
//   kestova_telemetry_tool policy-section       the telemetry section of the document on standard
//                                               input, verified with the built-in signing keys
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/signed.hpp"
#include "common/build_settings.hpp"
#include "common/bytes.hpp"
#include "telemetry/policy.hpp"
#include "telemetry/transport.hpp"

namespace {

using nlohmann::ordered_json;
namespace telemetry = kd::telemetry;

std::string standard_input() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

int print(const ordered_json& out) {
  std::cout << out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
  return 0;
}

int usage() {
  std::cerr << "usage: kestova_telemetry_tool info | get URL KEY | post URL KEY | fetch-policy [KEY]"
               " | policy-section\n";
  return 2;
}

int reply(const telemetry::HttpReply& r) {
  return print({{"status", r.status},
                {"retry_after", r.retry_after ? ordered_json(*r.retry_after) : ordered_json(nullptr)},
                {"body_hex", kd::hex_lower(kd::as_bytes(r.body))}});
}

int policy_section() {
  const auto section = telemetry::parse_policy_section(standard_input(), kd::client::builtin_signing_keys());
  if (const auto* policy = std::get_if<telemetry::TelemetryPolicy>(&section)) {
    return print({{"policy", telemetry::policy_to_json(*policy)}});
  }
  if (const auto* failure = std::get_if<telemetry::PolicyFailure>(&section))
    return print({{"failure", failure->text}});
  return print({{"policy", nullptr}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "info" && args.empty()) return print({{"build_mode", kd::build::kStoreBuildMode}});
  if (command == "policy-section" && args.empty()) return policy_section();
  const auto transport = telemetry::standard_transport();
  if (command == "get" && args.size() == 2) return reply(transport->get_json(args[0], args[1]));
  if (command == "post" && args.size() == 2)
    return reply(transport->post_json(args[0], args[1], standard_input()));
  if (command == "fetch-policy" && args.size() <= 1) {
    std::optional<std::string> key;
    if (!args.empty()) key = args[0];
    const auto document = transport->fetch_client_policy(key);
    return print({{"document", document ? ordered_json(*document) : ordered_json(nullptr)}});
  }
  return usage();
}
