#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/build_settings.hpp"
#include "crypto/crypto.hpp"
#include "io_fault_hook.hpp"
#include "store/state_files.hpp"
#include "store/store_internal.hpp"
#include "store_test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kd::store;
using kd::as_bytes;
using kd::Bytes;
using kd::test::entries;
using kd::test::mode_of;
using kd::test::read_bytes;
using kd::test::TempDir;

// write_encrypted_file and read_encrypted_file keep the layout of the build: plain "{}.json" files
// in store build mode 2, which neither the master key nor a nonce or tag plays a part in.
const bool kPlain = kd::build::kStoreBuildMode == 2;

// The file name of state `name` in `auth`.
std::string leaf(std::string_view name) { return store::state_file_leaf(name, kPlain); }

// The plaintext of a state file opened with the primitives directly: nonce, ciphertext, tag (the
// bytes as they are, plain).
std::optional<Bytes> open_file(const fs::path& file, const fs::path& master_key) {
  const Bytes data = read_bytes(file);
  if (kPlain) return data;
  const Bytes key = read_bytes(master_key);
  if (data.size() < 12) return std::nullopt;
  return kd::crypto::aes256gcm_open(key, kd::ByteView(data).first(12), {}, kd::ByteView(data).subspan(12));
}

TEST(StateFiles, FirstWriteCreatesFolderKeyAndFileOwnerOnly) {
  TempDir tmp;
  const fs::path home = tmp / "fresh" / "state";
  for (std::string_view text : {std::string_view("{\"a\":1}"), std::string_view()}) {
    ASSERT_TRUE(store::write_encrypted_file(home, "telemetry-x", as_bytes(text)).ok());
    const fs::path file = home / "auth" / leaf("telemetry-x");
    EXPECT_EQ(mode_of(home / "auth"), 0700u);
    EXPECT_EQ(mode_of(home / "auth" / "master.key"), 0600u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(fs::file_size(home / "auth" / "master.key"), 32u);
    EXPECT_EQ(fs::file_size(file), text.size() + (kPlain ? 0 : 28));
    EXPECT_EQ(open_file(file, home / "auth" / "master.key"), kd::to_bytes(text));
    EXPECT_EQ(store::read_encrypted_file(home, "telemetry-x"), kd::to_bytes(text));
    EXPECT_EQ(entries(home / "auth"), (std::vector<std::string>{"master.key", leaf("telemetry-x")}));
  }
}

TEST(StateFiles, EveryWriteTakesAFreshNonce) {
  if (kPlain) GTEST_SKIP() << "plain state files have no nonce";
  TempDir tmp;
  ASSERT_TRUE(store::write_encrypted_file(tmp.path(), "s", as_bytes("same")).ok());
  const Bytes first = read_bytes(tmp / "auth" / "s.enc");
  ASSERT_TRUE(store::write_encrypted_file(tmp.path(), "s", as_bytes("same")).ok());
  const Bytes second = read_bytes(tmp / "auth" / "s.enc");
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
}

TEST(StateFiles, UnreadableFilesReadAsNoneAndNothingIsCreated) {
  TempDir tmp;
  const fs::path home = tmp / "state";
  EXPECT_FALSE(store::read_encrypted_file(home, "s"));
  EXPECT_FALSE(fs::exists(home));
  fs::create_directories(home);
  EXPECT_FALSE(store::read_encrypted_file(home, "s"));
  EXPECT_FALSE(fs::exists(home / "auth"));

  // A valid file and key elsewhere, reachable only through links.
  const fs::path other = tmp / "other";
  ASSERT_TRUE(store::write_encrypted_file(other, "s", as_bytes("secret")).ok());
  fs::create_directory_symlink(other / "auth", home / "auth");
  EXPECT_FALSE(store::read_encrypted_file(home, "s"));  // `auth` is a link
  fs::remove(home / "auth");

  ASSERT_TRUE(store::write_encrypted_file(home, "s", as_bytes("mine")).ok());
  fs::remove(home / "auth" / leaf("s"));
  fs::create_symlink(other / "auth" / leaf("s"), home / "auth" / leaf("s"));
  EXPECT_FALSE(store::read_encrypted_file(home, "s"));  // the file is a link
  fs::remove(home / "auth" / leaf("s"));

  // What the master key and the layout of an encrypted file decide; a plain file is read as it is.
  const auto unreadable_when_encrypted = [&home](std::string_view content) {
    const auto read = store::read_encrypted_file(home, "s");
    if (kPlain) {
      EXPECT_EQ(read, kd::to_bytes(content));
    } else {
      EXPECT_FALSE(read);
    }
  };
  fs::copy_file(other / "auth" / leaf("s"), home / "auth" / leaf("s"));
  fs::remove(home / "auth" / "master.key");
  fs::create_symlink(other / "auth" / "master.key", home / "auth" / "master.key");
  unreadable_when_encrypted("secret");  // the master key is a link
  fs::remove(home / "auth" / "master.key");
  unreadable_when_encrypted("secret");  // no master key
  EXPECT_FALSE(fs::exists(home / "auth" / "master.key"));

  ASSERT_TRUE(store::write_encrypted_file(home, "s", as_bytes("mine")).ok());
  kd::test::write_text(home / "auth" / leaf("s"), std::string(20, 'x'));
  unreadable_when_encrypted(std::string(20, 'x'));  // too short for nonce and tag
  ASSERT_TRUE(store::write_encrypted_file(home, "s", as_bytes("mine")).ok());
  fs::remove(home / "auth" / "master.key");
  ASSERT_TRUE(store::write_encrypted_file(home, "t", as_bytes("new key")).ok());
  unreadable_when_encrypted("mine");  // written under the deleted key
  EXPECT_EQ(store::read_encrypted_file(home, "t"), kd::to_bytes("new key"));
}

// The read a cycle writes back from: a file the system gives no access to (no descriptor left, an
// I/O error, a folder on the way that cannot be searched, its key failing likewise) is unreadable;
// nothing there, a link, damaged bytes or another master key are none, as the plain read says of all
// of them.
TEST(StateFiles, AReadForAnUpdateTellsAnUnreadableFileFromOneWithNothingToUse) {
  using kd::test::FailingFile;
  using Change = std::function<void(const fs::path& home, const fs::path& tmp)>;
  enum class Expect { Mine, None, Unreadable };
  struct Fault {
    FailingFile::Call call;
    std::string leaf;
    int error;
    std::string after;  // only the open right after one of this file's
  };
  struct Case {
    const char* name;
    Expect expect;
    Change change;               // to the file as written; none: as it is
    std::optional<Fault> fault;  // while the file is read
    bool encrypted_only = false;
  };
  const std::string file = leaf("s");
  // Removes what lies at this path in the state folder (empty: the folder itself).
  const auto remove = [](fs::path what) -> Change {
    return
        [what](const fs::path& home, const fs::path&) { fs::remove_all(what.empty() ? home : home / what); };
  };
  const std::vector<Case> cases = {
      {"as written", Expect::Mine, nullptr, std::nullopt},
      {"no state folder", Expect::None, remove({}), std::nullopt},
      {"no auth", Expect::None, remove("auth"), std::nullopt},
      {"no file", Expect::None, remove(fs::path("auth") / file), std::nullopt},
      {"no file, and the master key cannot be opened", Expect::None, remove(fs::path("auth") / file),
       Fault{FailingFile::Call::Open, "master.key", EMFILE, ""}},
      {"the file is a link", Expect::None,
       [&file](const fs::path& home, const fs::path& tmp) {
         fs::rename(home / "auth" / file, tmp / "elsewhere");
         fs::create_symlink(tmp / "elsewhere", home / "auth" / file);
       },
       std::nullopt},
      {"damaged", Expect::None,
       [&file](const fs::path& home, const fs::path&) {
         kd::test::write_text(home / "auth" / file, std::string(40, 'x'));
       },
       std::nullopt, true},
      {"sealed under another master key", Expect::None,
       [](const fs::path& home, const fs::path&) {
         kd::test::write_bytes(home / "auth" / "master.key", Bytes(32, 7));
       },
       std::nullopt, true},
      {"no master key", Expect::None, remove("auth/master.key"), std::nullopt, true},
      {"no descriptor to open the file", Expect::Unreadable, nullptr,
       Fault{FailingFile::Call::Open, file, EMFILE, ""}},
      {"an I/O error reading the file", Expect::Unreadable, nullptr,
       Fault{FailingFile::Call::Read, file, EIO, ""}},
      {"no descriptor to open auth", Expect::Unreadable, nullptr,
       Fault{FailingFile::Call::Open, "auth", EMFILE, ""}},
      {"the state folder not searchable", Expect::Unreadable, nullptr,
       Fault{FailingFile::Call::Open, "state", EACCES, ""}},
      {"no descriptor to open the master key", Expect::Unreadable, nullptr,
       Fault{FailingFile::Call::Open, "master.key", EMFILE, file}, true},
      {"an I/O error reading the master key", Expect::Unreadable, nullptr,
       Fault{FailingFile::Call::Read, "master.key", EIO, ""}, true},
  };
  for (const Case& c : cases) {
    if (kPlain && c.encrypted_only) continue;
    TempDir tmp;
    const fs::path home = tmp / "state";
    ASSERT_TRUE(store::write_encrypted_file(home, "s", as_bytes("mine")).ok()) << c.name;
    if (c.change) c.change(home, tmp.path());
    std::optional<FailingFile> failing;
    if (c.fault) failing.emplace(c.fault->leaf, c.fault->call, c.fault->error, c.fault->after);
    const store::StateFileRead read = store::read_encrypted_file_for_update(home, "s");
    const std::optional<Bytes> plain_read = store::read_encrypted_file(home, "s");
    if (failing && c.expect == Expect::Unreadable) {
      EXPECT_GT(failing->failures(), 0) << c.name;
    }
    failing.reset();
    switch (c.expect) {
      case Expect::Mine:
        ASSERT_TRUE(read.ok()) << c.name;
        EXPECT_EQ(*read, kd::to_bytes("mine")) << c.name;
        EXPECT_EQ(plain_read, kd::to_bytes("mine")) << c.name;
        break;
      case Expect::None:
        ASSERT_TRUE(read.ok()) << c.name;
        EXPECT_EQ(*read, std::nullopt) << c.name;
        EXPECT_EQ(plain_read, std::nullopt) << c.name;
        break;
      case Expect::Unreadable:
        EXPECT_FALSE(read.ok()) << c.name;
        EXPECT_EQ(plain_read, std::nullopt) << c.name;  // the plain read keeps its word
        break;
    }
  }
}

TEST(StateFiles, WritesRefuseLinksAndLeaveTheirTargetsAlone) {
  TempDir tmp;
  const fs::path home = tmp / "state";
  ASSERT_TRUE(store::write_encrypted_file(home, "s", as_bytes("v1")).ok());
  kd::test::write_text(tmp / "target", "untouched");

  fs::remove(home / "auth" / leaf("s"));
  fs::create_symlink(tmp / "target", home / "auth" / leaf("s"));
  EXPECT_STORAGE_ERROR(store::write_encrypted_file(home, "s", as_bytes("v2")),
                       "Refusing to use a credential symlink");
  EXPECT_EQ(kd::test::read_text(tmp / "target"), "untouched");
  fs::remove(home / "auth" / leaf("s"));

  const Bytes key = read_bytes(home / "auth" / "master.key");
  kd::test::write_bytes(tmp / "key-target", key);
  fs::remove(home / "auth" / "master.key");
  fs::create_symlink(tmp / "key-target", home / "auth" / "master.key");
  EXPECT_STORAGE_ERROR(store::write_encrypted_file(home, "s", as_bytes("v2")),
                       "Refusing to use a credential symlink");
  EXPECT_STORAGE_ERROR(store::read_master_key(home), "Refusing to use a credential symlink");
  EXPECT_EQ(read_bytes(tmp / "key-target"), key);
}

TEST(StateFiles, BadMasterKeysAreErrorsNotReplaced) {
  TempDir tmp;
  const fs::path key = tmp / "auth" / "master.key";
  fs::create_directories(tmp / "auth");
  for (std::size_t size : {0, 31, 33, 1000}) {
    kd::test::write_text(key, std::string(size, 'k'));
    EXPECT_STORAGE_ERROR(store::write_encrypted_file(tmp.path(), "s", as_bytes("x")),
                         "Credential master key has an invalid length");
    EXPECT_EQ(fs::file_size(key), size);
  }
  fs::remove(key);
  // A pipe in place of the key: refused at once, never waited on.
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  EXPECT_STORAGE_ERROR(store::load_master_key(tmp.path()), "Unable to read the credential master key");
  fs::remove(key);
  fs::create_directory(key);
  EXPECT_STORAGE_ERROR(store::load_master_key(tmp.path()), "Unable to read the credential master key");
}

TEST(StateFiles, MasterKeyOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file away (root)";
  TempDir tmp;
  ASSERT_TRUE(store::load_master_key(tmp.path()).ok());
  ASSERT_EQ(::chown((tmp / "auth" / "master.key").c_str(), 4242, 4242), 0);
  EXPECT_STORAGE_ERROR(store::read_master_key(tmp.path()),
                       "Credential master key is not owned by the current user");
  EXPECT_STORAGE_ERROR(store::write_encrypted_file(tmp.path(), "s", as_bytes("x")),
                       "Credential master key is not owned by the current user");
}

// A key others could read is made owner-only again by every use, reads included, like `auth`; the
// key itself is kept (files encrypted under it stay readable).
TEST(StateFiles, EveryUseMakesTheMasterKeyOwnerOnlyAgain) {
  kd::test::ScopedEnv no_key("KESTOVA_API_KEY", std::nullopt);
  TempDir tmp;
  ASSERT_TRUE(store::write_encrypted_file(tmp.path(), "s", as_bytes("v")).ok());
  const fs::path key = tmp / "auth" / "master.key";
  const Bytes before = read_bytes(key);
  const struct {
    const char* name;
    bool (*use)(const fs::path&);
    bool uses_key;  // plain files are read without the key
  } uses[] = {
      {"read_encrypted_file",
       [](const fs::path& h) { return store::read_encrypted_file(h, "s").has_value(); }, !kPlain},
      {"read_master_key", [](const fs::path& h) { return store::read_master_key(h).ok(); }, true},
      {"load_master_key", [](const fs::path& h) { return store::load_master_key(h).ok(); }, true},
      {"write_encrypted_file",
       [](const fs::path& h) { return store::write_encrypted_file(h, "t", as_bytes("w")).ok(); }, true},
  };
  for (const auto& u : uses) {
    if (!u.uses_key) continue;
    for (const auto& [text, mode] : {std::pair{"0644", 0644}, {"0666", 0666}, {"0400", 0400}}) {
      SCOPED_TRACE(std::string(u.name) + " of a key of mode " + text);
      fs::permissions(key, fs::perms(mode));
      EXPECT_TRUE(u.use(tmp.path()));
      EXPECT_EQ(mode_of(key), 0600u);
      EXPECT_EQ(read_bytes(key), before);
    }
  }
}

TEST(StateFiles, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  ASSERT_TRUE(store::load_master_key(tmp.path()).ok());
  // A folder that is not empty cannot be replaced by a file.
  kd::test::write_text(tmp / "auth" / leaf("s") / "inside", "kept");
  EXPECT_STORAGE_ERROR(store::write_encrypted_file(tmp.path(), "s", as_bytes("x")),
                       "Unable to atomically replace credential file");
  EXPECT_EQ(kd::test::read_text(tmp / "auth" / leaf("s") / "inside"), "kept");
  EXPECT_EQ(entries(tmp / "auth"), (std::vector<std::string>{"master.key", leaf("s")}));
}

TEST(StateFiles, PlainLayoutWritesJsonFiles) {
  TempDir tmp;
  const store::StoreContext plain{tmp.path(), true, store::MigrationMode::Preserve};
  ASSERT_TRUE(store::write_state_file(plain, "telemetry-status", as_bytes("{\"v\":1}")).ok());
  EXPECT_EQ(kd::test::read_text(tmp / "auth" / "telemetry-status.json"), "{\"v\":1}");
  EXPECT_EQ(mode_of(tmp / "auth" / "telemetry-status.json"), 0600u);
  EXPECT_EQ(store::read_state_file(plain, "telemetry-status"), kd::to_bytes("{\"v\":1}"));
  // No ".enc" file; the build's own layout reads the plain file only in store build mode 2.
  EXPECT_EQ(store::read_encrypted_file(tmp.path(), "telemetry-status").has_value(), kPlain);
  EXPECT_EQ(store::state_file_name("/h", "n", true), fs::path("/h/auth/n.json"));
  EXPECT_EQ(store::state_file_name("/h", "n", false), fs::path("/h/auth/n.enc"));
}

TEST(StateFiles, ThreadsCreatingTheKeyAgreeOnOne) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    std::vector<std::thread> threads;
    std::vector<std::string> keys(8);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        auto key = store::load_master_key(tmp.path());
        if (key) keys[i] = kd::hex_lower(key->view());
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
    EXPECT_EQ(keys[0], kd::hex_lower(read_bytes(tmp / "auth" / "master.key")));
    EXPECT_EQ(entries(tmp / "auth"), std::vector<std::string>{"master.key"});
  }
}

// The folder, opened for the calls that take its descriptor.
kd::store::UniqueFd open_folder(const fs::path& dir) {
  kd::store::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << dir;
  return fd;
}

// `t` moved on by whole seconds (any sign) and up to a second of nanoseconds.
kd::UtcTime later_by(const timespec& t, std::int64_t seconds, std::int64_t nanos = 0) {
  const std::int64_t all_nanos = t.tv_nsec + nanos;
  return kd::UtcTime{t.tv_sec + seconds + all_nanos / 1000000000,
                     static_cast<std::uint32_t>(all_nanos % 1000000000)};
}

// A temporary file is removed once both its times are more than an hour before the clock, and not
// a moment earlier: a marker moved aside by a "yes" keeps its old modification time, but its change
// time is fresh, and so is the file; no time of an entry may be later than the clock.
TEST(StateFiles, ATemporaryFileIsRemovedOnlyOnceUntouchedForOverAnHour) {
  constexpr std::int64_t kDay = 86400;
  struct Case {
    const char* name;
    std::optional<std::int64_t> modified;  // its modification time, from now, set before the move
    std::int64_t clock_seconds;            // the clock, from its change time
    std::int64_t clock_nanos;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"two days old", std::nullopt, 2 * kDay, 0, true},
      {"an hour and a nanosecond old", std::nullopt, 3600, 1, true},
      {"an hour old", std::nullopt, 3600, 0, false},
      {"a minute old", std::nullopt, 60, 0, false},
      {"changed a day after the clock", std::nullopt, -kDay, 0, false},
      {"a marker of two days ago moved aside a minute ago", -2 * kDay, 60, 0, false},
      {"modified a day after the clock", 3 * kDay, 2 * kDay, 0, false},
  };
  const std::string name = ".kestova-auth-0123456789abcdef.tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path marker = tmp / "telemetry.off";
    kd::test::write_text(marker, "");
    if (c.modified) {
      const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + *c.modified, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    }
    // As a "yes" moves the marker aside: a rename renews the change time only.
    fs::rename(marker, tmp / name);
    struct stat st;
    ASSERT_EQ(::lstat((tmp / name).c_str(), &st), 0);
    store::remove_stale_temporary_files(open_folder(tmp.path()).get(),
                                        later_by(st.st_ctim, c.clock_seconds, c.clock_nanos));
    EXPECT_EQ(entries(tmp.path()), c.removed ? std::vector<std::string>{} : std::vector<std::string>{name});
  }
}

// Only an entry named exactly as a temporary file goes, and it is never followed: a link is removed
// itself, whatever it points to (the store never makes one under such a name), and a folder of that
// name stays, even empty.
TEST(StateFiles, OnlyEntriesOfATemporaryFilesNameGoAndLinksAreNotFollowed) {
  enum class Kind { File, Folder, LinkToFile, LinkToFolder, LinkToNothing };
  struct Entry {
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::vector<Entry> table = {
      {".kestova-auth-0123456789abcdef.tmp", Kind::File, true},
      {".kestova-auth-0123456789abcde.tmp", Kind::File, false},    // 15 digits
      {".kestova-auth-0123456789abcdef0.tmp", Kind::File, false},  // 17 digits
      {".kestova-auth-0123456789ABCDEF.tmp", Kind::File, false},   // upper case
      {".kestova-auth-0123456789abcdeg.tmp", Kind::File, false},
      {".kestova-auth-0123456789abcdef.TMP", Kind::File, false},
      {".kestova-auth-0123456789abcdef.tmp~", Kind::File, false},
      {".kestova-auth-0123456789abcdef", Kind::File, false},
      {"kestova-auth-0123456789abcdef.tmp", Kind::File, false},
      {"x.kestova-auth-0123456789abcdef.tmp", Kind::File, false},
      {".kestova-keys-0123456789abcdef.tmp", Kind::File, false},
      {"telemetry.off", Kind::File, false},
      {leaf("telemetry-daviv"), Kind::File, false},
      {".kestova-auth-1111111111111111.tmp", Kind::Folder, false},
      {".kestova-auth-2222222222222222.tmp", Kind::LinkToFile, true},
      {".kestova-auth-3333333333333333.tmp", Kind::LinkToFolder, true},
      {".kestova-auth-4444444444444444.tmp", Kind::LinkToNothing, true},
  };
  TempDir tmp;
  const fs::path auth = tmp / "auth";
  const fs::path target = tmp / "target";
  const fs::path target_folder = tmp / "folder";
  kd::test::write_text(target, "left alone");
  kd::test::write_text(target_folder / "inside", "left alone");
  fs::create_directories(auth);
  for (const Entry& e : table) {
    switch (e.kind) {
      case Kind::File:
        kd::test::write_text(auth / e.name, "sealed");
        break;
      case Kind::Folder:
        fs::create_directory(auth / e.name);
        break;
      case Kind::LinkToFile:
        fs::create_symlink(target, auth / e.name);
        break;
      case Kind::LinkToFolder:
        fs::create_directory_symlink(target_folder, auth / e.name);
        break;
      case Kind::LinkToNothing:
        fs::create_symlink(tmp / "nothing", auth / e.name);
        break;
    }
  }
  // Two days after everything was made.
  const kd::UtcTime now = kd::utc_now();
  store::remove_stale_temporary_files(open_folder(auth).get(), kd::UtcTime{now.seconds + 2 * 86400, 0});
  for (const Entry& e : table) EXPECT_EQ(fs::exists(fs::symlink_status(auth / e.name)), !e.removed) << e.name;
  EXPECT_EQ(kd::test::read_text(target), "left alone");
  EXPECT_EQ(kd::test::read_text(target_folder / "inside"), "left alone");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(auth / ".kestova-auth-1111111111111111.tmp")));
}

// The time given is the one the file system stamps on the file there and then: never before an
// entry made just before, whatever times the file had, and none when it cannot be stamped.
TEST(StateFiles, TheFileSystemStampsItsOwnTimeOnAnOpenFile) {
  TempDir tmp;
  const kd::store::UniqueFd fd(
      ::open((tmp / "telemetry.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::futimens(fd.get(), long_ago), 0);
  kd::test::write_text(tmp / "made before", "");
  struct stat made;
  ASSERT_EQ(::lstat((tmp / "made before").c_str(), &made), 0);
  const std::optional<kd::UtcTime> stamped = store::stamp_file_system_time(fd.get());
  ASSERT_TRUE(stamped.has_value());
  EXPECT_GE(*stamped, later_by(made.st_ctim, 0));
  EXPECT_GE(*stamped, later_by(made.st_mtim, 0));
  struct stat after;
  ASSERT_EQ(::fstat(fd.get(), &after), 0);
  EXPECT_EQ(*stamped, later_by(after.st_ctim, 0));
  EXPECT_GE(later_by(after.st_mtim, 0), later_by(made.st_mtim, 0));

  const kd::store::UniqueFd path_only(::open((tmp / "made before").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(path_only);
  EXPECT_EQ(store::stamp_file_system_time(path_only.get()), std::nullopt);  // no access to its times
  EXPECT_EQ(store::stamp_file_system_time(-1), std::nullopt);
}

TEST(StateCipher, LayoutAndFailures) {
  const Bytes key(32, 7);
  auto sealed = store::encrypt_state(key, as_bytes("plain"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 5u + 28);
  auto opened = store::decrypt_state(key, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(kd::as_text(opened->view()), "plain");

  Bytes tampered = *sealed;
  tampered[14] ^= 1;
  EXPECT_STORAGE_ERROR(store::decrypt_state(key, tampered), "Credential file cannot be decrypted");
  EXPECT_STORAGE_ERROR(store::decrypt_state(Bytes(32, 8), *sealed), "Credential file cannot be decrypted");
  for (std::size_t size : {12, 20, 27}) {
    EXPECT_STORAGE_ERROR(store::decrypt_state(key, Bytes(size, 0)), "Credential file cannot be decrypted");
  }
  for (std::size_t size : {0, 11}) {
    EXPECT_STORAGE_ERROR(store::decrypt_state(key, Bytes(size, 0)), "Credential file is corrupt");
  }

  const kd::service_error::AuthError wrong_key{"KESTOVA_AUTH_INTERNAL",
                                               kd::service_error::AuthErrorKind::Internal,
                                               "Invalid encryption key length",
                                               "Độ dài khoá mã hoá không hợp lệ",
                                               false,
                                               std::nullopt};
  for (std::size_t size : {0, 16, 31, 33}) {
    auto e = store::encrypt_state(Bytes(size, 1), as_bytes("x"));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), wrong_key);
    auto d = store::decrypt_state(Bytes(size, 1), *sealed);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), wrong_key);
  }
}

}  // namespace
