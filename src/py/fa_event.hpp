// The usage event of one ratio computation. Kept free of Python so the C++ tests can check it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "telemetry/event.hpp"

namespace kd::py {

// The `template` dimension is the caller's text with ASCII letters upper-cased and nothing else
// changed: blanks and aliases stay as given ("bank " gives "BANK ").
inline std::string template_dimension(std::string_view template_arg) {
  std::string out(template_arg);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "fa.compute" with no feature and no size; the outcome is ok, or the engine error's code.
inline telemetry::Event fa_compute_event(std::string_view template_arg, std::chrono::nanoseconds elapsed,
                                         const DavivError* error) {
  telemetry::Event ev = telemetry::new_event("fa.compute");
  ev = telemetry::event_dim(std::move(ev), "template", template_dimension(template_arg));
  ev.duration = elapsed < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : elapsed;
  if (error != nullptr) ev = telemetry::event_outcome(std::move(ev), telemetry::OutcomeError{error->code});
  return ev;
}

}  // namespace kd::py
