// The telemetry's own threads: detached, and with every signal blocked, so that signals meant for
// the program reach the program's threads.
#pragma once

#include <functional>

namespace kd::telemetry {

// Runs `body` on a new detached thread, which destroys it when it returns (what it holds is let go
// of there). False, with nothing started, when no thread could be had.
bool start_quiet_thread(std::function<void()> body) noexcept;

}  // namespace kd::telemetry
