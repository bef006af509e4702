// Lets a test make the opens or the reads of one file fail as they do in a process without a free
// descriptor or on a failing disk: the test programs define openat and read themselves, so the core
// library's calls of them come here (and go on by the system call, or through a sanitizer's read in
// a program built with one; the C library's own calls never come here). While a FailingFile lives,
// on any thread, the calls it names on a file of its leaf name fail with its error; the file's leaf
// is the last part of the name opened, or of the open file's path (/proc).
#pragma once

#include <string>

namespace kd::test {

class FailingFile {
 public:
  enum class Call { Open, Read };
  // `after`, when given: only the first open of `leaf` after each open of a file of that leaf name
  // fails (a key read for the file just opened, say, while the key's other opens go through).
  FailingFile(std::string leaf, Call call, int error, std::string after = {});
  FailingFile(const FailingFile&) = delete;
  FailingFile& operator=(const FailingFile&) = delete;
  ~FailingFile();

  // How many calls failed so far.
  int failures() const;
};

}  // namespace kd::test
