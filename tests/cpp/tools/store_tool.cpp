// Drives the local state from a separate process for the Python tests: several processes racing on
// one state folder, a writer killed part-way, and files checked with an independent implementation.
// Every command works on the state folder of this process (home_folder()).
//
//   store_tool home                  print the state folder
//   store_tool write NAME            write standard input as the state file NAME
//   store_tool read NAME             print the state file NAME (exit 3 when there is none)
//   store_tool device-id             print the device id
//   store_tool api-key               print the account key as JSON (null when there is none)
//   store_tool save-key TOKEN [USER] store an account key
//   store_tool race GO NAME          wait until the file GO exists, write the state file NAME,
//                                    then print the device id
//   store_tool churn NAME SIZE       rewrite the state file NAME with numbered SIZE-byte contents
//                                    until killed; prints "ready" after the first write
//
// A failure prints the AuthError as a JSON object and exits with 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "store/account_key.hpp"
#include "store/identity.hpp"
#include "store/state_files.hpp"
#include "store/state_folder.hpp"

namespace {

using kd::service_error::AuthError;
namespace store = kd::store;

int fail(const AuthError& e) {
  nlohmann::ordered_json out;
  out["code"] = e.code;
  out["kind"] = std::string(kd::service_error::kind_name(e.kind));
  out["message"] = e.message;
  out["message_vi"] = e.message_vi ? nlohmann::ordered_json(*e.message_vi) : nullptr;
  out["retryable"] = e.retryable;
  out["action"] = e.action ? nlohmann::ordered_json(*e.action) : nullptr;
  std::cout << out.dump() << std::endl;
  return 1;
}

int usage() {
  std::cerr << "usage: store_tool home | write NAME | read NAME | device-id | api-key | save-key TOKEN [USER]"
               " | race GO NAME | churn NAME SIZE\n";
  return 2;
}

// Contents number n of a churn: the number in 16 digits, then bytes that depend on it.
std::string churn_contents(unsigned long long n, std::size_t size) {
  char head[17];
  std::snprintf(head, sizeof head, "%016llu", n);
  std::string out(head);
  for (std::size_t k = out.size(); k < size; ++k) out.push_back(static_cast<char>((n * 31 + k) % 251));
  out.resize(size);
  return out;
}

int write_state(const std::string& name, const std::string& text) {
  auto written = store::write_encrypted_file(store::home_folder(), name, kd::as_bytes(text));
  return written ? 0 : fail(written.error());
}

int print_device_id() {
  auto id = store::resolve_device_id(store::home_folder());
  if (!id) return fail(id.error());
  std::cout << *id << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const auto& home = store::home_folder();
  if (command == "home" && argc == 2) {
    std::cout << home.native() << std::endl;
    return 0;
  }
  if (command == "write" && argc == 3) {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    return write_state(argv[2], text);
  }
  if (command == "read" && argc == 3) {
    auto plain = store::read_encrypted_file(home, argv[2]);
    if (!plain) return 3;
    std::cout.write(reinterpret_cast<const char*>(plain->data()),
                    static_cast<std::streamsize>(plain->size()));
    return 0;
  }
  if (command == "device-id" && argc == 2) return print_device_id();
  if (command == "api-key" && argc == 2) {
    auto key = store::read_api_key(store::store_context(home));
    if (!key) return fail(key.error());
    nlohmann::ordered_json out = nullptr;
    if (*key) {
      out = nlohmann::ordered_json::object();
      out["token"] = (*key)->token;
      out["username"] = (*key)->username ? nlohmann::ordered_json(*(*key)->username) : nullptr;
    }
    std::cout << out.dump() << std::endl;
    return 0;
  }
  if (command == "save-key" && (argc == 3 || argc == 4)) {
    store::Credential credential{argv[2], argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt};
    auto saved = store::save_api_key(store::store_context(home), credential);
    return saved ? 0 : fail(saved.error());
  }
  if (command == "race" && argc == 4) {
    const std::filesystem::path go = argv[2];
    for (int waited = 0; !std::filesystem::exists(go); ++waited) {
      if (waited > 30000) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (int rc = write_state(argv[3], "written by " + std::to_string(::getpid())); rc != 0) return rc;
    return print_device_id();
  }
  if (command == "churn" && argc == 4) {
    const std::size_t size = std::stoul(argv[3]);
    for (unsigned long long n = 0;; ++n) {
      if (int rc = write_state(argv[2], churn_contents(n, size)); rc != 0) return rc;
      if (n == 0) std::cout << "ready" << std::endl;
    }
  }
  return usage();
}
