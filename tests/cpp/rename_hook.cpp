/*
 * Runs test hooks around renames. One global `Hooks` record is installed by the `AroundRename`
 * constructor and removed by its destructor, both under the mutex. `renameat` looks the record up
 * by the new name, runs `before`, renames through the system call and runs `after`. It then
 * restores the rename's own errno, so the hooks cannot change what the caller sees.
 */
#include "rename_hook.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

namespace kd::test {
namespace {

struct Hooks {
  std::string target;
  std::function<void()> before;
  std::function<void()> after;
};

std::mutex g_mutex;
Hooks* g_hooks = nullptr;  // set while an AroundRename lives
// This flag is per thread, so a hook running on one thread hides only its own renames, not another
// thread's.
thread_local bool t_in_hook = false;

// The hooks for a rename onto `name`, or none.
Hooks* hooks_for(const char* name) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (g_hooks == nullptr || t_in_hook || name == nullptr) return nullptr;
  // The match is by suffix: a target "state.json" also matches "/x/old_state.json".
  return std::string_view(name).ends_with(g_hooks->target) ? g_hooks : nullptr;
}

void run(const std::function<void()>& hook) {
  if (!hook) return;
  t_in_hook = true;
  hook();
  t_in_hook = false;
}

}  // namespace

AroundRename::AroundRename(std::string target, std::function<void()> before, std::function<void()> after) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_hooks = new Hooks{std::move(target), std::move(before), std::move(after)};
}

AroundRename::~AroundRename() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  delete g_hooks;
  g_hooks = nullptr;
}

}  // namespace kd::test

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  kd::test::Hooks* hooks = kd::test::hooks_for(new_name);
  if (hooks != nullptr) kd::test::run(hooks->before);
  // `renameat2` with flags 0 behaves as plain `renameat`.
  const long rc = ::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, 0);
  const int saved = errno;
  if (hooks != nullptr) kd::test::run(hooks->after);
  errno = saved;
  return static_cast<int>(rc);
}
