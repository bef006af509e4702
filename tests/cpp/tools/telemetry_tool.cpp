// Drives usage telemetry's transport and files from a separate process for the Python tests
// (tests/py/test_telemetry_files.py): requests against the fake service, the policy section of a
// signed document, and the telemetry files of the state folder of this process (home_folder()),
// checked there with an independent implementation, with the lock held by one process while
// another waits.
//
//   kestova_telemetry_tool info                 the build mode
//   kestova_telemetry_tool read-status          the status document as read
//   kestova_telemetry_tool write-status         write the status document on standard input
//   kestova_telemetry_tool read-counters LIB    the library's counter document as read
//   kestova_telemetry_tool write-counters LIB   write the counter document on standard input
//   kestova_telemetry_tool lock                 take the lock, print "locked" (or "no lock"), hold it
//                                               until standard input ends, then print "released"
//   kestova_telemetry_tool drop                 remove the counter files of the `auth` folder
//   kestova_telemetry_tool get URL KEY          GET through the transport; prints the reply
//   kestova_telemetry_tool get-times N URL KEY  N such GETs in this process, one reply a line
//   kestova_telemetry_tool post URL KEY         POST standard input through the transport
//   kestova_telemetry_tool fetch-policy [KEY]   the client-policy document, or null
//   kestova_telemetry_tool policy-section       the telemetry section of the document on standard
//                                               input, verified with the built-in signing keys
//   kestova_telemetry_tool seal KID PK          the sealed report of the bytes on standard input for
//                                               the Base64 public key PK, or the failure
//
// A document to write goes through the reader first, so what is written is what a reader keeps.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/signed.hpp"
#include "common/build_settings.hpp"
#include "common/bytes.hpp"
#include "store/state_folder.hpp"
#include "telemetry/files.hpp"
#include "telemetry/policy.hpp"
#include "telemetry/report.hpp"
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
  std::cerr << "usage: kestova_telemetry_tool info | read-status | write-status | read-counters LIB"
               " | write-counters LIB | lock | drop | get URL KEY | get-times N URL KEY | post URL KEY"
               " | fetch-policy [KEY]"
               " | policy-section | seal KID PK\n";
  return 2;
}

// A written form, or exit status 1 when the record cannot be written.
int print_text(const std::optional<std::string>& text) {
  if (!text) return 1;
  std::cout << *text << std::endl;
  return 0;
}

int lock(const std::filesystem::path& home) {
  const auto held = telemetry::lock_telemetry_files(home);
  std::cout << (held ? "locked" : "no lock") << std::endl;
  standard_input();
  std::cout << "released" << std::endl;
  return 0;
}

int files(const std::string& command, const std::vector<std::string>& args) {
  const std::filesystem::path& home = kd::store::home_folder();
  if (command == "read-status" && args.empty()) {
    return print_text(telemetry::status_text(telemetry::read_status_file(home)));
  }
  if (command == "write-status" && args.empty()) {
    telemetry::write_status_file(home, telemetry::read_status_text(standard_input()));
    return 0;
  }
  if (command == "read-counters" && args.size() == 1) {
    return print_text(telemetry::counter_text(telemetry::read_counter_file(home, args[0])));
  }
  if (command == "write-counters" && args.size() == 1) {
    telemetry::write_counter_file(home, args[0], telemetry::read_counter_text(standard_input()));
    return 0;
  }
  if (command == "lock" && args.empty()) return lock(home);
  if (command == "drop" && args.empty()) {
    if (const auto dirs = kd::store::open_auth_dir(home)) telemetry::drop_counter_files(dirs->auth_fd.get());
    return 0;
  }
  return usage();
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

int seal(const std::string& kid, const std::string& public_key) {
  const std::string report = standard_input();
  const auto sealed = telemetry::seal_report(kd::as_bytes(report), kid, public_key);
  if (!sealed) return print({{"failure", sealed.error()}});
  std::cout << telemetry::sealed_report_json(*sealed) << std::endl;
  return 0;
}

int requests(const std::string& command, const std::vector<std::string>& args) {
  const auto transport = telemetry::standard_transport();
  if (command == "get" && args.size() == 2) return reply(transport->get_json(args[0], args[1]));
  if (command == "get-times" && args.size() == 3) {
    const unsigned long times = std::stoul(args[0]);
    for (unsigned long i = 0; i < times; ++i) reply(transport->get_json(args[1], args[2]));
    return 0;
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "info" && args.empty()) return print({{"build_mode", kd::build::kStoreBuildMode}});
  if (command == "policy-section" && args.empty()) return policy_section();
  if (command == "seal" && args.size() == 2) return seal(args[0], args[1]);
  if (command == "get" || command == "get-times" || command == "post" || command == "fetch-policy")
    return requests(command, args);
  return files(command, args);
}
