#include "io_fault_hook.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace kd::test {
namespace {

struct Fault {
  std::string leaf;
  FailingFile::Call call;
  int error;
  std::string after;
  bool armed = false;  // `after` was opened since the last failure
  int failures = 0;
};

std::mutex g_mutex;
Fault* g_fault = nullptr;  // set while a FailingFile lives
// Spares every call made while no FailingFile lives the lock and the look at the name.
std::atomic<bool> g_active{false};

std::string_view leaf_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The error an open of `name` fails with, or 0 to let it through.
int open_fault(const char* name) {
  if (!g_active.load(std::memory_order_acquire) || name == nullptr) return 0;
  const std::lock_guard<std::mutex> lock(g_mutex);
  Fault* f = g_fault;
  if (f == nullptr || f->call != FailingFile::Call::Open) return 0;
  const std::string_view leaf = leaf_of(name);
  if (!f->after.empty() && leaf == f->after) {
    f->armed = true;
    return 0;
  }
  if (leaf != f->leaf || (!f->after.empty() && !f->armed)) return 0;
  f->armed = false;
  ++f->failures;
  return f->error;
}

// The error a read of `fd` fails with, or 0 to let it through.
int read_fault(int fd) {
  if (!g_active.load(std::memory_order_acquire)) return 0;
  const std::lock_guard<std::mutex> lock(g_mutex);
  Fault* f = g_fault;
  if (f == nullptr || f->call != FailingFile::Call::Read) return 0;
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n <= 0) return 0;
  if (leaf_of(std::string_view(path, static_cast<std::size_t>(n))) != f->leaf) return 0;
  ++f->failures;
  return f->error;
}

int forward_openat(int dir, const char* name, int flags, mode_t mode) {
  if (const int error = open_fault(name)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, name, flags, mode));
}

// The mode argument is there only when the file may be created.
mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                    : 0;
}

}  // namespace

FailingFile::FailingFile(std::string leaf, Call call, int error, std::string after) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_fault = new Fault{std::move(leaf), call, error, std::move(after)};
  g_active.store(true, std::memory_order_release);
}

FailingFile::~FailingFile() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_active.store(false, std::memory_order_release);
  delete g_fault;
  g_fault = nullptr;
}

int FailingFile::failures() const {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_fault == nullptr ? 0 : g_fault->failures;
}

}  // namespace kd::test

extern "C" int openat(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = kd::test::mode_argument(flags, args);
  va_end(args);
  return kd::test::forward_openat(dir, name, flags, mode);
}

extern "C" int openat64(int dir, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = kd::test::mode_argument(flags, args);
  va_end(args);
  return kd::test::forward_openat(dir, name, flags, mode);
}

// A sanitizer's own read, in a program built with one: reads go on through it, so that it still
// sees every read (the thread sanitizer takes a read of a pipe for synchronisation).
extern "C" ssize_t __interceptor_read(int fd, void* buf, size_t count) __attribute__((weak));

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  if (const int error = kd::test::read_fault(fd)) {
    errno = error;
    return -1;
  }
  if (__interceptor_read != nullptr) return __interceptor_read(fd, buf, count);
  return ::syscall(SYS_read, fd, buf, count);
}

// What a build with _FORTIFY_SOURCE calls for a read into a buffer of known size.
extern "C" ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  if (count > buflen) std::abort();
  return read(fd, buf, count);
}
