// The telemetry as a guest in a program's process: a descriptor it keeps beyond a call (the answer
// mark held open between flushes, a wait for the file lock given up on) may have been closed by the
// program, which closes every descriptor it does not know of and opens files of its own under the
// same numbers (daemonising code does). The telemetry must never close such a number then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/consent.hpp"
#include "telemetry/files.hpp"
#include "telemetry/recording.hpp"
#include "telemetry_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using kd::test::OnWorld;
namespace fs = std::filesystem;
namespace tel = kd::telemetry;

tel::Event sma() { return tel::event_feature(tel::new_event("ta.compute"), "sma"); }

// The descriptors of this process open on `file`.
std::vector<int> descriptors_on(const fs::path& file) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == file) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

std::set<std::string> threads_of_this_process() {
  std::set<std::string> tids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) tids.insert(entry.path().filename());
  return tids;
}

// A file of the program's own, opened under the number `fd` (closed first, as the program closes
// descriptors it does not know of).
class ProgramsFile {
 public:
  ProgramsFile(const fs::path& path, int fd) : path_(path), fd_(fd) {
    ::close(fd);
    const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(opened, 0);
    if (opened != fd) {
      EXPECT_EQ(::dup2(opened, fd), fd);
      ::close(opened);
    }
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    inode_ = st.st_ino;
  }
  ProgramsFile(const ProgramsFile&) = delete;
  ProgramsFile& operator=(const ProgramsFile&) = delete;
  ~ProgramsFile() {
    if (close_at_end_ && still_open()) ::close(fd_);
  }
  // Where another thread looked at the number last and ended unjoined (a detached thread, which
  // gives no order with this one that a race detector sees), the file is left open at the end.
  void leave_open() { close_at_end_ = false; }
  // Whether the number still refers to this file.
  bool still_open() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && st.st_ino == inode_;
  }
  int fd() const { return fd_; }

 private:
  fs::path path_;
  int fd_;
  ino_t inode_ = 0;
  bool close_at_end_ = true;
};

// The counts in memory began at the answer mark, which each handle holds open between flushes. After
// the program took its number over, every flush forgets that descriptor without closing the program's
// file, and, no answer given meanwhile, writes the counts as ever.
TEST(TelemetryDescriptors, AFlushNeverClosesTheHeldMarkersNumberOnceTheProgramTookItOver) {
  for (const auto& [flush_name, flush] : kd::test::every_flush()) {
    SCOPED_TRACE(flush_name);
    OnWorld world;
    tel::enable_telemetry(*world.open());  // the question was answered before
    auto state = world.open();
    ASSERT_TRUE(state->on());
    for (int i = 0; i < 3; ++i) tel::count_event(*state, sma());
    const std::vector<int> held = descriptors_on(world.auth() / "telemetry.asked");
    ASSERT_EQ(held.size(), 1u);
    {
      const ProgramsFile log(world.home() / "program.log", held.front());
      for (int i = 0; i < 2; ++i) tel::count_event(*state, sma());
      flush(*state);
      EXPECT_TRUE(log.still_open());
      EXPECT_EQ(world.counters().counters.entries.at("ta.compute|sma|").n, 5u);
    }
    // The handle holds the marker afresh, and counts on.
    EXPECT_EQ(descriptors_on(world.auth() / "telemetry.asked").size(), 1u);
    tel::count_event(*state, sma());
    tel::flush_counters(*state);
    EXPECT_EQ(world.counters().counters.entries.at("ta.compute|sma|").n, 6u);
  }
}

// A wait for the file lock given up on goes on, on a thread of its own, until the lock comes; its
// descriptor may meanwhile be closed by the program and the number given to a file of the program's.
// When the lock comes, the number is neither unlocked nor closed.
TEST(TelemetryDescriptors, AWaitForTheLockGivenUpOnNeverClosesANumberTheProgramTookOver) {
  OnWorld world;
  std::optional<tel::TelemetryLock> other = tel::lock_telemetry_files(world.home());
  ASSERT_TRUE(other.has_value());
  const std::vector<int> others = descriptors_on(world.auth() / "telemetry.lock");
  ASSERT_EQ(others.size(), 1u);
  // A sanitizer's runtime may start a thread of its own along with the first new thread of the
  // process, and keep it: one is started and ended first, so that the waiter is the only one new.
  std::thread([] {}).join();
  const std::set<std::string> before = threads_of_this_process();
  const tel::BoundedLock bounded = tel::lock_telemetry_files_within(world.home(), 100ms, 200ms);
  ASSERT_TRUE(bounded.timed_out);
  std::vector<int> waiting = descriptors_on(world.auth() / "telemetry.lock");
  std::erase(waiting, others.front());
  ASSERT_EQ(waiting.size(), 1u);
  std::set<std::string> waiter = threads_of_this_process();
  for (const std::string& tid : before) waiter.erase(tid);
  ASSERT_EQ(waiter.size(), 1u);

  ProgramsFile log(world.home() / "program.log", waiting.front());
  log.leave_open();
  other.reset();  // the waiting thread gets the lock, and ends
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::exists("/proc/self/task/" + *waiter.begin()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(fs::exists("/proc/self/task/" + *waiter.begin()));
  EXPECT_TRUE(log.still_open());
  // The lock went with the description the program closed: anyone can have it.
  EXPECT_TRUE(tel::try_lock_telemetry_files(world.home()).lock.has_value());
}

}  // namespace
