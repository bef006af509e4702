// Preloaded into a test's interpreter (LD_PRELOAD): appends every name a thread of the process is
// given with pthread_setname_np to the file named by KESTOVA_THREAD_NAME_LOG, one per line, then
// names the thread as asked. A thread that ends at once is still seen to have started this way
// (tests/py/test_telemetry_state.py).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int pthread_setname_np(pthread_t thread, const char* name) {
  using Real = int (*)(pthread_t, const char*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_setname_np"));
  if (const char* log = std::getenv("KESTOVA_THREAD_NAME_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, name, std::strlen(name));
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  }
  return real != nullptr ? real(thread, name) : 0;
}
