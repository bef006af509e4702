// What the store's own files share and its tests reach: the message pairs, opening files in a
// folder without following links, the atomic write, and the inputs of the state-folder search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto/crypto.hpp"
#include "service_error/service_error.hpp"
#include "store/account_key.hpp"
#include "store/state_folder.hpp"

namespace kd::store {

// The store's messages, each with its Vietnamese counterpart; a failure of the store reports one
// through service_error::storage_error (KESTOVA_AUTH_STORAGE, kind Storage, not retryable, no
// action) unless it says otherwise.
namespace msg {
using service_error::Texts;

inline constexpr Texts kDataDir{"Unable to create the Kestova data directory",
                                "Không tạo được thư mục dữ liệu của Kestova"};
inline constexpr Texts kAuthDir{"Unable to create the auth directory", "Không tạo được thư mục xác thực"};
inline constexpr Texts kInspect{"Unable to inspect credential path",
                                "Không kiểm tra được đường dẫn tệp lưu khoá API"};
inline constexpr Texts kSymlink{"Refusing to use a credential symlink",
                                "Từ chối dùng tệp lưu khoá API là liên kết tượng trưng (symlink)"};
inline constexpr Texts kSecureDir{"Unable to secure the auth directory",
                                  "Không đặt được quyền truy cập an toàn cho thư mục xác thực"};
inline constexpr Texts kMasterRead{"Unable to read the credential master key",
                                   "Không đọc được khoá chủ dùng để mã hoá khoá API"};
inline constexpr Texts kMasterLength{"Credential master key has an invalid length",
                                     "Khoá chủ dùng để mã hoá khoá API có độ dài không hợp lệ"};
inline constexpr Texts kMasterOwner{"Credential master key is not owned by the current user",
                                    "Khoá chủ dùng để mã hoá khoá API không thuộc về người dùng hiện tại"};
inline constexpr Texts kTmpCreate{"Unable to create a secure temporary file",
                                  "Không tạo được tệp tạm an toàn"};
inline constexpr Texts kTmpWrite{"Unable to write a secure temporary file", "Không ghi được tệp tạm an toàn"};
inline constexpr Texts kTmpSync{"Unable to sync a secure temporary file",
                                "Không đồng bộ được tệp tạm an toàn xuống đĩa"};
inline constexpr Texts kReplace{"Unable to atomically replace credential file",
                                "Không thay được tệp lưu khoá API trong một bước"};
inline constexpr Texts kEncrypt{"Credential encryption failed", "Không mã hoá được khoá API để lưu"};
inline constexpr Texts kCorrupt{"Credential file is corrupt", "Tệp lưu khoá API bị hỏng"};
inline constexpr Texts kDecrypt{"Credential file cannot be decrypted", "Không giải mã được tệp lưu khoá API"};
inline constexpr Texts kKeyLength{"Invalid encryption key length", "Độ dài khoá mã hoá không hợp lệ"};

inline constexpr Texts kDeviceRead{"Unable to read the device identity", "Không đọc được mã thiết bị đã lưu"};
inline constexpr Texts kDeviceFormat{"Persisted device identity has an invalid format",
                                     "Mã thiết bị đã lưu sai định dạng"};
inline constexpr Texts kDeviceReplace{"Unable to replace the device identity",
                                      "Không thay được mã thiết bị đã lưu"};
inline constexpr Texts kDevicePersist{"Unable to persist the device identity", "Không lưu được mã thiết bị"};
inline constexpr Texts kDeviceInspect{"Unable to inspect the device identity path",
                                      "Không kiểm tra được đường dẫn tệp mã thiết bị"};
inline constexpr Texts kDeviceSymlink{"Refusing to use a device identity symlink",
                                      "Từ chối dùng tệp mã thiết bị là liên kết tượng trưng (symlink)"};

inline constexpr Texts kEnvKeyEmpty{"KESTOVA_API_KEY is empty", "Biến môi trường KESTOVA_API_KEY đang trống"};
inline constexpr Texts kLegacyRemove{"Unable to remove a legacy API key", "Không xoá được tệp khoá API cũ"};
inline constexpr Texts kLegacyRead{"Unable to read the legacy API key", "Không đọc được tệp khoá API cũ"};
inline constexpr Texts kLegacyEmpty{"Legacy API key is empty", "Tệp khoá API cũ đang trống"};
inline constexpr Texts kMigratedNotRemoved{"Credential migrated but legacy API key could not be removed",
                                           "Đã chuyển khoá API sang kho mới nhưng chưa xoá được tệp khoá cũ"};
inline constexpr Texts kCredentialRead{"Unable to read the credential file",
                                       "Không đọc được tệp lưu khoá API"};
inline constexpr Texts kPayloadCorrupt{"Credential payload is corrupt", "Nội dung tệp lưu khoá API bị hỏng"};
inline constexpr Texts kKeyEmpty{"API key is empty", "Khoá API đang trống"};
inline constexpr Texts kSerialize{"Unable to serialize the credential",
                                  "Không ghi được khoá API ra định dạng lưu trữ"};
inline constexpr Texts kLegacyKey{"Unable to derive the legacy credential key",
                                  "Không dựng được khoá giải mã tệp khoá API cũ"};
}  // namespace msg

// How a refused symbolic link or a path that cannot be inspected is reported: the credential
// store's messages, or the device identity's.
struct LinkMessages {
  service_error::Texts inspect;
  service_error::Texts symlink;
};
inline constexpr LinkMessages kCredentialLinks{msg::kInspect, msg::kSymlink};
inline constexpr LinkMessages kDeviceLinks{msg::kDeviceInspect, msg::kDeviceSymlink};

// The store's state folder: its own, or home_folder().
const std::filesystem::path& store_home(const StoreContext& store);

// ensure_auth_dir with the messages of its caller.
service_error::AuthResult<StoreDirs> ensure_auth_dir(const std::filesystem::path& home,
                                                     const LinkMessages& links);

// An environment variable whose value is valid UTF-8; none when unset or not text.
std::optional<std::string> env_text(const char* name);

// Opening without following links.
enum class OpenFault : std::uint8_t {
  Missing,     // no such entry (or a parent folder is missing)
  Symlink,     // the entry is a symbolic link
  NotRegular,  // a folder, a device, a pipe...
  Other,       // any other error
  Foreign,     // a folder of another user, or the state folder behind a link that is not used
};
// Whether an open file or folder belongs to the user the process acts as.
bool owned_by_user(int fd);
// A regular file in dir_fd, read-only; never waits on a planted pipe.
Result<UniqueFd, OpenFault> open_regular(int dir_fd, const char* name);
// A folder in dir_fd, not followed when it is a symbolic link.
Result<UniqueFd, OpenFault> open_folder(int dir_fd, const char* name);
// What the entry itself is, without following it: Missing, Symlink, Other (an error), or none
// when it is anything else that exists.
std::optional<OpenFault> entry_fault(int dir_fd, const char* name);

// The state folder, opened. It is used when it is a folder of the current user, or a symbolic
// link of the current user to one (a moved folder linked back), which is followed; a link on the
// way to it is followed when it is the current user's or root's. Missing when there is nothing
// there (a link to nothing or to a file included); Foreign when the folder or a link is another
// user's: such a folder is neither read nor written.
Result<UniqueFd, OpenFault> open_state_folder(const std::filesystem::path& home);

// The state folder (as open_state_folder takes it) and `auth` (never followed, and Foreign when it
// is another user's), opened for reading without creating either.
Result<StoreDirs, OpenFault> open_auth_for_reading(const std::filesystem::path& home);

// The bytes of an open file from its current position to its end, or a little over `limit` bytes
// when it is longer (the caller sees that it is too long); none on a read error or when there is
// no memory for them.
std::optional<Bytes> read_all(int fd, std::size_t limit = SIZE_MAX);

// The longest files the store reads in. A state file holds at most 2^36 plaintext bytes behind its
// 12-byte nonce and before its 16-byte tag. The small files (device ids, the legacy key file) are
// read up to 1 MiB, far beyond anything this version or an earlier one wrote. A longer file is
// refused without being read, so a file of terabytes (a sparse one) costs no memory; a file within
// the limit is read whole, and its memory grows with its length, several times over (the bytes
// read, the plaintext, what parsing makes of it): up to 64 GiB, a long file can still exhaust it.
inline constexpr std::uint64_t kStateFileLimit = (std::uint64_t{1} << 36) + 28;
inline constexpr std::uint64_t kSmallFileLimit = std::uint64_t{1} << 20;

enum class ReadFault : std::uint8_t {
  Error,    // a read error, or no memory for the bytes
  TooLong,  // longer than the limit
};
// The bytes of an open file from its current position to its end, when there are at most `limit`.
Result<Bytes, ReadFault> read_bounded(int fd, std::uint64_t limit);

// Writing a file of a folder through a fully synced temporary file ".kestova-auth-{}.tmp" (0600)
// published under its name: replacing what is there, or only when nothing is.
enum class Publish : std::uint8_t { Replace, NoReplace };
enum class WriteOutcome : std::uint8_t { Done, Exists, CreateFailed, WriteFailed, SyncFailed, PublishFailed };
// A failed write removes its temporary file.
WriteOutcome write_file_atomically(int dir_fd, const char* name, ByteView bytes, Publish how);
// The replacing form with its messages.
service_error::AuthStatus write_file_atomically(int dir_fd, const char* name, ByteView bytes);

// The master key in an open `auth`: none when there is none; a symbolic link, a file of another
// owner or of a length other than 32 bytes are errors.
service_error::AuthResult<std::optional<crypto::SecretKey>> read_master_key_at(int auth_fd);
// The master key of an open `auth`, created when missing.
service_error::AuthResult<crypto::SecretKey> load_master_key_at(int auth_fd);

// The readers of the store's small records, apart from their files (the fuzz targets reach them).
// A valid device id of the first form once trimmed (KESTOVA_DEVICE_ID, the legacy plain-text files).
std::optional<std::string> trimmed_device_id(std::string_view text);
// The first of `members` of a JSON object text that holds such an id (the legacy JSON files).
std::optional<std::string> legacy_id_from_json(std::string_view text,
                                               std::initializer_list<const char*> members);
// The stored `device_id`: a generated id, or any valid id that does not pose as a generated one.
service_error::AuthResult<std::string> stored_id_from_text(std::string_view text);
// The stored credential record: the JSON object {"token", "username"}, or, as earlier versions
// stored it, the whole text as the token.
service_error::AuthResult<Credential> parse_credential_record(ByteView bytes);
// The record as it is stored: compact JSON with `token` then `username`; none when a text is not
// UTF-8.
std::optional<crypto::SecretBytes> credential_record(const Credential& credential);
// The key of a legacy api_key.json text: its string member api_key when the text is such a JSON
// object, else the whole text trimmed.
std::string legacy_key_text(std::string_view text);

// The inputs of the state-folder search, so it can be run for any environment.
struct HomeInputs {
  std::optional<std::string> cwd;           // none: the working folder cannot be read
  std::optional<std::string> kestova_home;  // KESTOVA_HOME as set
  std::optional<std::string> user_home;     // none: no user home folder is known
  std::uint8_t build_mode = 0;
  std::filesystem::path drive_folder = "/content/drive/MyDrive/.kestova";  // where Colab mounts the drive
};
HomeInputs process_home_inputs();
std::filesystem::path resolve_home_folder(const HomeInputs& in);

// The Argon2id password of the legacy credential key: the first of the machine-id files that
// holds 32 hexadecimal digits, else `user` when set, else the build's default text.
std::string machine_identifier(std::span<const char* const> id_files, const char* user);
service_error::AuthResult<crypto::SecretKey> legacy_credential_key(std::string_view password);

}  // namespace kd::store
