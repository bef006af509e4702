// Helpers of the telemetry state tests: a state folder of the test's own and substitutes for the
// environment's variables, account key, device identity and clock, which a test may change after
// the handle is opened.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/build_settings.hpp"
#include "common/bytes.hpp"
#include "crypto/crypto.hpp"
#include "store/state_files.hpp"
#include "store_test_util.hpp"
#include "telemetry/catalog.hpp"
#include "telemetry/documents.hpp"
#include "telemetry/files.hpp"
#include "telemetry/recording.hpp"
#include "telemetry/state.hpp"

namespace kd::telemetry {
inline void PrintTo(TelemetryStateCode code, std::ostream* os) { *os << state_name(code); }
}  // namespace kd::telemetry

namespace kd::test {

// Whether a thread of this process comes to wait for a file lock within 30 seconds (a "->" line of
// /proc/locks).
inline bool comes_to_wait_for_a_file_lock() {
  const std::string pid = std::to_string(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream fields(line);
      const std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() > 5 && f[1] == "->" && f[5] == pid) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// 2024-05-01T00:00:00Z.
inline constexpr UtcTime kTestNow{1714521600, 0};
inline constexpr char kTestKey[] = "kx_test_telemetry_key";
inline constexpr char kTestDevice[] = "kxdev_test_device_0001";

inline UtcTime at(std::int64_t seconds_from_now) { return UtcTime{kTestNow.seconds + seconds_from_now, 0}; }

struct World {
  TempDir dir;
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> key = kTestKey;
  std::optional<std::string> device = kTestDevice;
  UtcTime now = kTestNow;

  const fs::path& home() const { return dir.path(); }
  fs::path auth() const { return dir.path() / "auth"; }

  // The environment reads this world as it is when asked, not as it was when the handle opened.
  telemetry::TelemetryEnvironment environment() {
    telemetry::TelemetryEnvironment env;
    env.home = home();
    env.env_reader = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.api_key = [this] { return key; };
    env.device_id = [this] { return device; };
    env.clock = [this] { return now; };
    return env;
  }

  // A handle with this module's schema and a few registered feature names.
  std::shared_ptr<telemetry::TelemetryState> open(
      std::string_view schema = telemetry::embedded_schema_toml()) {
    auto state = telemetry::new_telemetry_state("daviv", "0.2.1", schema, environment());
    static constexpr std::string_view kTa[] = {"sma", "ema", "rsi"};
    static constexpr std::string_view kRisk[] = {"sharpe_ratio", "max_drawdown", "returns"};
    static constexpr std::string_view kPortfolio[] = {"hpr", "min_variance"};
    telemetry::register_feature_names(*state, "ta", kTa);
    telemetry::register_feature_names(*state, "risk", kRisk);
    telemetry::register_feature_names(*state, "portfolio", kPortfolio);
    return state;
  }

  // A status under which this world's installation is on.
  telemetry::MachineState on_status() const {
    telemetry::MachineState s;
    s.key_sha256 = crypto::sha256_hex(as_bytes(std::string_view(kTestKey)));
    s.consent = "granted";
    s.accepting = true;
    s.consent_until = at(86400);
    telemetry::TelemetryPolicy policy;
    policy.enabled = true;
    policy.endpoint = std::string(build::kCollectionBase) + "v1";
    policy.keys = {{"k1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    s.policy = policy;
    s.policy_at = now;
    return s;
  }

  void write_status(const telemetry::MachineState& s) const { telemetry::write_status_file(home(), s); }
  telemetry::LibState counters(std::string_view lib = "daviv") const {
    return telemetry::read_counter_file(home(), lib);
  }
  // The status file's name in `auth` for this build.
  static std::string status_leaf() {
    return store::state_file_leaf("telemetry-status", build::kStoreBuildMode == 2);
  }
  // The counter file of the library the tests open.
  static std::string counter_leaf() {
    return store::state_file_leaf("telemetry-daviv", build::kStoreBuildMode == 2);
  }
  bool exists(std::string_view name) const { return fs::exists(fs::symlink_status(auth() / name)); }
};

// A world whose installation is on.
struct OnWorld : World {
  OnWorld() { write_status(on_status()); }
};

// The three flushes, each named: a computing call's, the worker's (with its hold on the files)
// and the exit's.
using NamedFlushes = std::vector<std::pair<const char*, std::function<void(telemetry::TelemetryState&)>>>;
inline const NamedFlushes& every_flush() {
  static const NamedFlushes flushes = {
      {"a computing call's", [](telemetry::TelemetryState& s) { telemetry::flush_counters(s); }},
      {"the worker's",
       [](telemetry::TelemetryState& s) {
         telemetry::WorkerFiles::Hold files(s.worker_files());
         telemetry::flush_counters(s, files);
       }},
      {"the exit's", [](telemetry::TelemetryState& s) { telemetry::finish_session(s); }},
  };
  return flushes;
}

}  // namespace kd::test
