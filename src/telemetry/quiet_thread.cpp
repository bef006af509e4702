#include "telemetry/quiet_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>

namespace kd::telemetry {
namespace {

void* quiet_thread_main(void* arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool start_quiet_thread(std::function<void()> body) noexcept {
  try {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread inherits the mask in force when it is created.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, quiet_thread_main, owned.get());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;  // `owned` lets go of what the body holds
    (void)owned.release();      // the thread owns it now
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kd::telemetry
