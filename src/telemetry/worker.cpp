#include "telemetry/worker.hpp"

#include <pthread.h>
#include <signal.h>

#include "telemetry/recording.hpp"

namespace kd::telemetry {
namespace {

constexpr std::string_view kThreadNamePrefix = "kestova-telemetry-";
// Linux keeps 16 bytes of a thread name, the terminating zero included, and refuses longer ones.
constexpr std::size_t kThreadNameBytes = 15;

struct WorkerStart {
  std::shared_ptr<TelemetryState> state;
  std::string name;
};

void* worker_main(void* arg) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  (void)::pthread_setname_np(::pthread_self(), start->name.c_str());
  run_worker(*start->state);
  return nullptr;  // the thread's reference to the state goes with `start`
}

}  // namespace

std::string worker_thread_name(std::string_view lib) {
  std::string name(kThreadNamePrefix);
  name.append(lib);
  if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
  return name;
}

bool start_worker(const std::shared_ptr<TelemetryState>& state) noexcept {
  try {
    auto start = std::make_unique<WorkerStart>(WorkerStart{state, worker_thread_name(state->lib)});
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread inherits the mask in force when it is created.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, worker_main, start.get());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;  // `start` releases the reference meant for the thread
    (void)start.release();      // the thread owns it now
    return true;
  } catch (...) {
    return false;
  }
}

void run_worker(TelemetryState& state) noexcept {
  try {
    if (compute_state(state) != TelemetryStateCode::On) return;
  } catch (...) {
    return;
  }
  flush_counters(state);
}

}  // namespace kd::telemetry
