// Helpers of the local-state tests: a temporary folder per test, environment variables set for one
// scope, and plain file access that does not go through the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "service_error/service_error.hpp"

namespace kd::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // The pattern's trailing six X's are replaced in place by mkdtemp, which is why it is passed a
  // writable buffer. The folder is created readable only by its owner. Failure throws, so a test
  // never starts without its folder.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestova-store-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Owner permissions are added back to the folder first, so remove_all can still enter it after a
  // test has taken them away. The error_code overloads keep the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // Copying is refused because two copies would each remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Joins a relative path under the folder: dir / "auth" gives <folder>/auth.
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or, with none, removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv or unsetenv, because the pointer from
  // getenv may not stay valid after either call. A value replaces any existing one; nullopt
  // removes the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts the variable back as it was: the saved value if there was one, otherwise removed. Two
  // objects for the same name restore correctly only when destroyed in reverse order of creation,
  // as nested scopes do.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

// Binary mode reads the bytes without newline translation. The whole file is copied through its
// buffer, and an empty file gives an empty string. Throws only when the file cannot be opened.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.native());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Same file read as read_text, handed on as bytes.
inline Bytes read_bytes(const fs::path& p) { return to_bytes(read_text(p)); }

// Parent folders are created first, so a test can place a file in a folder that does not exist
// yet. trunc replaces any earlier content. The single check after the write catches both a failed
// open and a failed write.
inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + p.native());
}

// Writes the bytes by way of write_text, so it has the same folder creation and failure rules.
inline void write_bytes(const fs::path& p, ByteView bytes) { write_text(p, as_text(bytes)); }

// Permission bits of the entry itself (not followed).
inline unsigned mode_of(const fs::path& p) {
  // lstat reports a link's own mode rather than its target's. The 07777 mask keeps the permission,
  // setuid, setgid and sticky bits and drops the type bits: a regular file of mode 0100600 gives
  // 0600. A missing entry returns 0xFFFFFFFF, which no masked mode can equal, so a comparison with
  // an expected mode fails.
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// symlink_status does not follow the link, so a dangling link still counts.
inline bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Names of the entries of a folder, sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  // Sorting makes comparisons independent of the order the folder is listed in. The list never
  // holds "." or "..", and a missing folder throws.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// The Vietnamese message that goes with each English one of the local state.
inline std::string expected_vi(std::string_view english) {
  // A linear search over English and Vietnamese pairs, returning the first pair whose English text
  // matches exactly.
  static const std::pair<std::string_view, std::string_view> kPairs[] = {
      {"Unable to create the Kestova data directory", "Không tạo được thư mục dữ liệu của Kestova"},
      {"Unable to create the auth directory", "Không tạo được thư mục xác thực"},
      {"Unable to inspect credential path", "Không kiểm tra được đường dẫn tệp lưu khoá API"},
      {"Refusing to use a credential symlink",
       "Từ chối dùng tệp lưu khoá API là liên kết tượng trưng (symlink)"},
      {"Unable to secure the auth directory", "Không đặt được quyền truy cập an toàn cho thư mục xác thực"},
      {"Unable to read the credential master key", "Không đọc được khoá chủ dùng để mã hoá khoá API"},
      {"Credential master key has an invalid length",
       "Khoá chủ dùng để mã hoá khoá API có độ dài không hợp lệ"},
      {"Credential master key is not owned by the current user",
       "Khoá chủ dùng để mã hoá khoá API không thuộc về người dùng hiện tại"},
      {"Unable to create a secure temporary file", "Không tạo được tệp tạm an toàn"},
      {"Unable to write a secure temporary file", "Không ghi được tệp tạm an toàn"},
      {"Unable to sync a secure temporary file", "Không đồng bộ được tệp tạm an toàn xuống đĩa"},
      {"Unable to atomically replace credential file", "Không thay được tệp lưu khoá API trong một bước"},
      {"Credential encryption failed", "Không mã hoá được khoá API để lưu"},
      {"Credential file is corrupt", "Tệp lưu khoá API bị hỏng"},
      {"Credential file cannot be decrypted", "Không giải mã được tệp lưu khoá API"},
      {"Invalid encryption key length", "Độ dài khoá mã hoá không hợp lệ"},
      {"Unable to read the device identity", "Không đọc được mã thiết bị đã lưu"},
      {"Persisted device identity has an invalid format", "Mã thiết bị đã lưu sai định dạng"},
      {"Unable to replace the device identity", "Không thay được mã thiết bị đã lưu"},
      {"Unable to persist the device identity", "Không lưu được mã thiết bị"},
      {"Unable to inspect the device identity path", "Không kiểm tra được đường dẫn tệp mã thiết bị"},
      {"Refusing to use a device identity symlink",
       "Từ chối dùng tệp mã thiết bị là liên kết tượng trưng (symlink)"},
      {"KESTOVA_API_KEY is empty", "Biến môi trường KESTOVA_API_KEY đang trống"},
      {"Unable to remove a legacy API key", "Không xoá được tệp khoá API cũ"},
      {"Unable to read the legacy API key", "Không đọc được tệp khoá API cũ"},
      {"Legacy API key is empty", "Tệp khoá API cũ đang trống"},
      {"Credential migrated but legacy API key could not be removed",
       "Đã chuyển khoá API sang kho mới nhưng chưa xoá được tệp khoá cũ"},
      {"Unable to read the credential file", "Không đọc được tệp lưu khoá API"},
      {"Credential payload is corrupt", "Nội dung tệp lưu khoá API bị hỏng"},
      {"API key is empty", "Khoá API đang trống"},
      {"Unable to serialize the credential", "Không ghi được khoá API ra định dạng lưu trữ"},
      {"Unable to derive the legacy credential key", "Không dựng được khoá giải mã tệp khoá API cũ"},
  };
  for (const auto& [en, vi] : kPairs) {
    if (en == english) return std::string(vi);
  }
  // An unlisted message is a non-fatal failure. The empty string returned then also makes the
  // caller's comparison fail, while the test goes on.
  ADD_FAILURE() << "no Vietnamese message listed for: " << english;
  return {};
}

// A storage error with exactly this English message and its Vietnamese counterpart.
#define EXPECT_STORAGE_ERROR(result, english)                                                               \
  do {                                                                                                      \
    const auto& r_ = (result);                                                                              \
    ASSERT_FALSE(r_.ok()) << "expected: " << (english);                                                     \
    const ::kd::service_error::AuthError want_ = ::kd::service_error::with_message_vi(                      \
        ::kd::service_error::new_auth_error(::kd::service_error::auth_codes::kStorage,                      \
                                            ::kd::service_error::AuthErrorKind::Storage, (english), false), \
        ::kd::test::expected_vi(english));                                                                  \
    EXPECT_EQ(r_.error(), want_);                                                                           \
  } while (0)

}  // namespace kd::test
