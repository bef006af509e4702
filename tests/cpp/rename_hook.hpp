// Lets a test act at the moment the code under test renames a file into place: the test programs
// define renameat themselves, so the core library's calls of it come here (the C library's own is
// reached by the system call). While an AroundRename lives, a rename onto a name ending in its
// target runs `before` just ahead of the rename and `after` just behind it, on the renaming
// thread; renames made by the hooks themselves run plain.
#pragma once

#include <functional>
#include <string>

namespace kd::test {

class AroundRename {
 public:
  AroundRename(std::string target, std::function<void()> before, std::function<void()> after);
  AroundRename(const AroundRename&) = delete;
  AroundRename& operator=(const AroundRename&) = delete;
  ~AroundRename();
};

}  // namespace kd::test
