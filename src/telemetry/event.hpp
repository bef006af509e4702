// One usage event: what a computing module function did, built by the frame after each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kd::telemetry {

struct OutcomeOk {};
struct OutcomeNamed {
  std::string name;
};  // e.g. "insufficient_data"
struct OutcomeError {
  std::string code;
};  // an engine error code
using Outcome = std::variant<OutcomeOk, OutcomeNamed, OutcomeError>;

struct Event {
  std::string op;
  std::string feature;
  std::vector<std::pair<std::string, std::string>> dims;
  Outcome outcome = OutcomeOk{};
  std::optional<std::chrono::nanoseconds> duration;
  std::optional<std::uint64_t> size;
};

inline Event new_event(std::string op) {
  Event e;
  e.op = std::move(op);
  return e;
}
inline Event event_feature(Event e, std::string feature) {
  e.feature = std::move(feature);
  return e;
}
inline Event event_dim(Event e, std::string key, std::string value) {
  e.dims.emplace_back(std::move(key), std::move(value));
  return e;
}
inline Event event_outcome(Event e, Outcome outcome) {
  e.outcome = std::move(outcome);
  return e;
}

}  // namespace kd::telemetry
