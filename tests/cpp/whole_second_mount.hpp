// A folder on a file system that keeps times in whole seconds, as ext4 with 128-byte inodes does:
// there a file made within the same second as another, and given the inode the other had (ext4 gives
// a freed inode to the next new file at once), looks the same to stat. A small image of that kind
// is mounted over the folder, in a mount namespace of the test process's own, so the mount goes with
// the process whatever becomes of the test.
//
// There a test can also age an entry in the file system's own time, which no system call sets back
// (the change time): the image is unmounted, its inode edited with debugfs(8), and mounted again.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "store_test_util.hpp"

namespace kd::test {

class WholeSecondMount {
 public:
  // Mounts over `over`, an empty folder; `skipped()` says why when that cannot be done here.
  explicit WholeSecondMount(const std::filesystem::path& over) : over_(over) {
    if (::geteuid() != 0) {
      skipped_ = "needs root to mount a file system image: run the tests as root";
      return;
    }
    // Threads started from here on share the namespace; nothing outside the process sees the mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    const std::string make = "truncate -s 8M '" + image() + "' && mkfs.ext4 -q -F -I 128 -O ^has_journal '" +
                             image() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      skipped_ = "needs truncate(1) and mkfs.ext4(8) to make a file system image";
      return;
    }
    if (!mount()) skipped_ = "needs a loop device and mount(8) to mount a file system image";
  }
  WholeSecondMount(const WholeSecondMount&) = delete;
  WholeSecondMount& operator=(const WholeSecondMount&) = delete;
  ~WholeSecondMount() {
    if (mounted_) (void)::umount2(over_.c_str(), MNT_DETACH);
  }

  // Empty when mounted.
  const std::string& skipped() const { return skipped_; }

  // Why entries cannot be aged here; empty when they can.
  std::string ageing_skipped() const {
    if (!skipped_.empty()) return skipped_;
    if (std::system("command -v debugfs >/dev/null 2>&1") != 0)
      return "needs debugfs(8) to set the change time of an entry of a file system image";
    return {};
  }

  // Sets the change and modification times of `entry`, a path under the mount, `seconds` before its
  // change time (whole seconds). Nothing on the file system may be open meanwhile. Empty when done,
  // else what failed.
  std::string age(const std::filesystem::path& entry, std::int64_t seconds) {
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return "cannot look at " + entry.native();
    const std::int64_t when = st.st_ctim.tv_sec - seconds;
    if (::umount2(over_.c_str(), 0) != 0)
      return std::string("cannot unmount the image: ") + std::strerror(errno);
    mounted_ = false;
    const std::string inside = "/" + entry.lexically_relative(over_).generic_string();
    for (const char* field : {"ctime", "mtime"}) {
      const std::string set = "debugfs -w -R 'set_inode_field " + inside + " " + field + " @" +
                              std::to_string(when) + "' '" + image() + "' >/dev/null 2>&1";
      if (std::system(set.c_str()) != 0) return "debugfs(8) failed on the image";
    }
    if (!mount()) return "cannot mount the image again";
    // debugfs reports a failed edit on its output only.
    if (::lstat(entry.c_str(), &st) != 0 || st.st_ctim.tv_sec != when || st.st_mtim.tv_sec != when)
      return "debugfs(8) did not set the times of " + inside;
    return {};
  }

 private:
  std::string image() const { return (image_dir_ / "whole-seconds.img").native(); }
  // Mounts the image over the folder; false when that failed.
  bool mount() {
    const std::string command =
        "mount -o loop,nodev,nosuid '" + image() + "' '" + over_.native() + "' >/dev/null 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
    return mounted_;
  }

  TempDir image_dir_;
  std::filesystem::path over_;
  bool mounted_ = false;
  std::string skipped_;
};

// Waits, when needed, until early in a second of the wall clock, so that what a test does in the
// next few hundred milliseconds falls within one second.
inline void wait_for_the_start_of_a_second() {
  using namespace std::chrono;
  const auto into = system_clock::now().time_since_epoch() % seconds(1);
  if (into > milliseconds(200)) std::this_thread::sleep_for(seconds(1) - into + milliseconds(5));
}

}  // namespace kd::test
