#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/build_settings.hpp"
#include "store/identity.hpp"
#include "store/state_files.hpp"
#include "store/state_folder.hpp"
#include "store/store_internal.hpp"
#include "store_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using kd::store::HomeInputs;
using kd::store::MigrationMode;
using kd::store::resolve_home_folder;
using kd::test::TempDir;

// a/b/c, with markers planted per case; the drive folder and the user home beside it.
class HomeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(c());
    fs::create_directories(tmp / "user");
  }
  fs::path a() const { return tmp / "a"; }
  fs::path b() const { return a() / "b"; }
  fs::path c() const { return b() / "c"; }
  HomeInputs inputs(std::uint8_t mode) const {
    HomeInputs in;
    in.cwd = c().native();
    in.user_home = (tmp / "user").native();
    in.build_mode = mode;
    in.drive_folder = tmp / "drive" / ".kestova";
    return in;
  }
  TempDir tmp;
};

TEST_F(HomeFolderTest, KestovaHomeIsTrimmedAndJoinedOntoTheWorkingFolder) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // relative to the temporary folder, or absolute
  };
  const Case cases[] = {
      {" \t/srv/state \n", "/srv/state"}, {"rel/state", "a/b/c/rel/state"},
      {"   ", "user/.kestova"},         // blank counts as unset
      {"\xff/x", "user/.kestova"},      // not text: unset
      {"\xE3\x80\x80/q", "/q"},         // an ideographic space is white space too
      {std::nullopt, "user/.kestova"},  // unset
  };
  for (const Case& c : cases) {
    HomeInputs in = inputs(0);
    in.kestova_home = c.value;
    const fs::path want = c.want.starts_with('/') ? fs::path(c.want) : tmp / c.want;
    EXPECT_EQ(resolve_home_folder(in), want) << c.value.value_or("<unset>");
  }
}

TEST_F(HomeFolderTest, ReleaseBuildPrefersTheUserFolderWithAKeyFileThenTheDrive) {
  HomeInputs in = inputs(0);
  EXPECT_EQ(resolve_home_folder(in), tmp / "user" / ".kestova");  // nothing exists yet

  kd::test::write_text(tmp / "drive", "a file, not a folder");
  EXPECT_EQ(resolve_home_folder(in), tmp / "user" / ".kestova");
  fs::remove(tmp / "drive");

  fs::create_directories(in.drive_folder);
  EXPECT_EQ(resolve_home_folder(in), in.drive_folder);

  kd::test::write_text(tmp / "user" / ".kestova" / "api_key.json", "k");
  EXPECT_EQ(resolve_home_folder(in), tmp / "user" / ".kestova");
}

TEST_F(HomeFolderTest, ProjectRootSearchTakesTheNearestMarker) {
  kd::test::write_text(a() / ".git", "");
  kd::test::write_text(b() / "package.json", "{}");
  // A development build searches even with a user home; a release build without one does too.
  HomeInputs dev = inputs(1);
  EXPECT_EQ(resolve_home_folder(dev), b() / ".kestova");
  HomeInputs no_user = inputs(0);
  no_user.user_home.reset();
  EXPECT_EQ(resolve_home_folder(no_user), b() / ".kestova");
  // A state folder of its own marks a project root too.
  fs::create_directories(c() / ".kestova");
  EXPECT_EQ(resolve_home_folder(dev), c() / ".kestova");
}

TEST_F(HomeFolderTest, ProjectRootSearchExaminesThirtyTwoFolders) {
  // The marker sits 31 folders above the start: the 32nd folder examined finds it; one level
  // deeper the search gives up and the start folder counts as the root.
  kd::test::write_text(tmp / "top" / ".venv", "");
  fs::path start = tmp / "top";
  for (int i = 0; i < 31; ++i) start /= "d";
  fs::create_directories(start / "d");
  HomeInputs in = inputs(1);
  in.cwd = start.native();
  EXPECT_EQ(resolve_home_folder(in), tmp / "top" / ".kestova");
  in.cwd = (start / "d").native();
  EXPECT_EQ(resolve_home_folder(in), start / "d" / ".kestova");
}

TEST_F(HomeFolderTest, UnreadableWorkingFolderSearchesDot) {
  HomeInputs in = inputs(1);
  in.cwd.reset();
  in.kestova_home = "rel";
  EXPECT_EQ(resolve_home_folder(in), fs::path("rel"));
}

TEST(MigrationMode, ValuesAreTrimmedAndCaseFolded) {
  struct Case {
    std::optional<std::string_view> value;
    MigrationMode want;
  };
  const Case cases[] = {
      {std::nullopt, MigrationMode::Preserve}, {"", MigrationMode::Preserve},
      {"keep", MigrationMode::Preserve},       {"import", MigrationMode::Preserve},
      {"preserve", MigrationMode::Preserve},   {"2", MigrationMode::Preserve},
      {"1", MigrationMode::Consume},           {" ON ", MigrationMode::Consume},
      {"Yes", MigrationMode::Consume},         {"TRUE", MigrationMode::Consume},
      {"consume", MigrationMode::Consume},     {"0", MigrationMode::Disabled},
      {"no", MigrationMode::Disabled},         {"Off", MigrationMode::Disabled},
      {"none", MigrationMode::Disabled},       {"false\n", MigrationMode::Disabled},
      {"DISABLED", MigrationMode::Disabled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kd::store::parse_migration_mode(c.value), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EnsureAuthDir, CreatesTheFoldersAndKeepsAuthOwnerOnly) {
  TempDir tmp;
  const fs::path home = tmp / "x" / "y" / "state";
  // Even a permissive mask leaves the state folder and `auth` owner-only (nobody else can drop a
  // file into either); the parents get what the mask gives.
  const mode_t old_mask = ::umask(0);
  auto dirs = kd::store::ensure_auth_dir(home);
  ::umask(old_mask);
  ASSERT_TRUE(dirs.ok()) << dirs.error();
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(kd::test::mode_of(home), 0700u);
  EXPECT_EQ(kd::test::mode_of(home / "auth"), 0700u);
  EXPECT_EQ(kd::test::mode_of(tmp / "x" / "y"), 0777u);

  fs::permissions(home / "auth", fs::perms::all);
  ASSERT_TRUE(kd::store::ensure_auth_dir(home).ok());
  EXPECT_EQ(kd::test::mode_of(home / "auth"), 0700u);
  // A folder that already exists keeps its mode.
  fs::permissions(home, fs::perms::all);
  ASSERT_TRUE(kd::store::ensure_auth_dir(home).ok());
  EXPECT_EQ(kd::test::mode_of(home), 0777u);
}

// Reading is a use of `auth` too: the user's own is made owner-only again, and nothing is created.
TEST(EnsureAuthDir, ReadsMakeTheUsersAuthOwnerOnlyAgain) {
  kd::test::ScopedEnv no_key("KESTOVA_API_KEY", std::nullopt);
  TempDir tmp;
  ASSERT_TRUE(kd::store::write_encrypted_file(tmp.path(), "s", kd::as_bytes("v")).ok());
  for (auto read :
       {+[](const fs::path& h) { return kd::store::read_encrypted_file(h, "s").has_value(); },
        +[](const fs::path& h) { return kd::store::read_master_key(h).ok(); },
        +[](const fs::path& h) { return kd::store::read_api_key(kd::store::store_context(h)).ok(); }}) {
    fs::permissions(tmp / "auth", fs::perms::all);
    EXPECT_TRUE(read(tmp.path()));
    EXPECT_EQ(kd::test::mode_of(tmp / "auth"), 0700u);
  }
  EXPECT_EQ(kd::test::entries(tmp / "auth"),
            (std::vector<std::string>{"master.key",
                                      kd::store::state_file_leaf("s", kd::build::kStoreBuildMode == 2)}));
}

TEST(EnsureAuthDir, RefusesLinksAndFilesInPlaceOfTheFolders) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "auth");
  fs::permissions(tmp / "real" / "auth", fs::perms::all);

  // A link to nothing: nothing is created through it.
  fs::create_directory_symlink(tmp / "nowhere", tmp / "dangling-home");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "dangling-home"),
                       "Refusing to use a credential symlink");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "dangling-home", kd::store::kDeviceLinks),
                       "Refusing to use a device identity symlink");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  fs::create_directories(tmp / "home");
  fs::create_directory_symlink(tmp / "real" / "auth", tmp / "home" / "auth");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "home"), "Refusing to use a credential symlink");
  // The link's target was left as it was.
  EXPECT_EQ(kd::test::mode_of(tmp / "real" / "auth"), 0777u);

  kd::test::write_text(tmp / "file-home", "");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "file-home"),
                       "Unable to create the Kestova data directory");
  kd::test::write_text(tmp / "home2" / "auth", "");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "home2"), "Unable to create the auth directory");
}

// A moved state folder linked back: the link and the folder are the user's, so reads and writes
// both go through it; `auth` inside it is still never a link.
TEST(EnsureAuthDir, FollowsALinkOfTheUserToAFolderOfTheUser) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "linked-home");
  const fs::path home = tmp / "linked-home";
  ASSERT_TRUE(kd::store::ensure_auth_dir(home).ok());
  EXPECT_TRUE(kd::test::is_link(home));
  EXPECT_EQ(kd::test::mode_of(tmp / "real" / "auth"), 0700u);
  ASSERT_TRUE(kd::store::write_encrypted_file(home, "s", kd::as_bytes("through the link")).ok());
  EXPECT_EQ(kd::store::read_encrypted_file(tmp / "real", "s"), kd::to_bytes("through the link"));
  EXPECT_EQ(kd::store::read_encrypted_file(home, "s"), kd::to_bytes("through the link"));
}

// Root handed a user's folder (a kept HOME, say): what belongs to another user is neither read nor
// written, and nothing is created in it.
TEST(EnsureAuthDir, StateFoldersOfAnotherUserAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder away (root)";
  constexpr uid_t kOther = 4242;
  kd::test::ScopedEnv no_key("KESTOVA_API_KEY", std::nullopt);
  kd::test::ScopedEnv no_device("KESTOVA_DEVICE_ID", std::nullopt);
  struct Case {
    const char* name;
    const char* given;   // what goes to the other user, relative to the case's folder
    bool linked;         // the state folder is a link to "real"
    const char* want;    // the write's error
    const char* device;  // the device id's
  };
  constexpr const char* kLink = "Refusing to use a credential symlink";
  constexpr const char* kDeviceLink = "Refusing to use a device identity symlink";
  const Case cases[] = {
      {"state folder", "real", false, "Unable to create the Kestova data directory",
       "Unable to create the Kestova data directory"},
      {"auth", "real/auth", false, "Unable to secure the auth directory",
       "Unable to secure the auth directory"},
      {"folder behind a link", "real", true, kLink, kDeviceLink},
      {"link", "home", true, kLink, kDeviceLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path real = tmp / "real";
    ASSERT_TRUE(kd::store::write_encrypted_file(real, "s", kd::as_bytes("theirs")).ok());
    ASSERT_TRUE(kd::store::save_api_key(kd::store::store_context(real), {"their-key", std::nullopt}).ok());
    if (c.linked) fs::create_directory_symlink(real, tmp / "home");
    const fs::path home = c.linked ? tmp / "home" : real;
    fs::permissions(real, fs::perms::all);
    fs::permissions(real / "auth", fs::perms::all);
    if (!kd::test::is_link(tmp / c.given)) {
      for (const auto& e : fs::recursive_directory_iterator(tmp / c.given)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0);
      }
    }
    ASSERT_EQ(::lchown((tmp / c.given).c_str(), kOther, kOther), 0);
    const auto before = kd::test::entries(real / "auth");

    EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(home), c.want);
    EXPECT_STORAGE_ERROR(kd::store::write_encrypted_file(home, "t", kd::as_bytes("mine")), c.want);
    EXPECT_FALSE(kd::store::read_encrypted_file(home, "s"));
    const auto key = kd::store::read_api_key(kd::store::store_context(home));
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_FALSE(key->has_value());
    EXPECT_STORAGE_ERROR(kd::store::resolve_device_id(home), c.device);
    EXPECT_EQ(kd::test::entries(real / "auth"), before);
    EXPECT_EQ(kd::test::mode_of(real / "auth"), 0777u);
  }
}

// However a new state folder is spelled (a trailing slash or full stop, a step down and back up),
// the folder that ends up used is the one created owner-only, and nothing else is left beside it.
TEST(EnsureAuthDir, EverySpellingOfANewStateFolderIsOwnerOnly) {
  struct Case {
    const char* spelled;            // relative to the case's folder
    const char* used;               // the folder it names
    std::vector<std::string> made;  // what the case's folder holds afterwards
  };
  const std::vector<std::string> kState{"state"};
  const Case cases[] = {
      {"state", "state", kState},         {"state/", "state", kState},
      {"state/.", "state", kState},       {"state/./", "state", kState},
      {"state//.//", "state", kState},    {"state/sub/..", "state", kState},
      {"state/sub/../", "state", kState}, {"state/a/b/../..", "state", kState},
      {"x/../state", "state", kState},    {"parent/../parent/state", "parent/state", {"parent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelled);
    TempDir tmp;
    const fs::path home = tmp.path().native() + "/" + c.spelled;
    const fs::path state = tmp / c.used;
    const mode_t old_mask = ::umask(0);
    auto dirs = kd::store::ensure_auth_dir(home);
    ::umask(old_mask);
    ASSERT_TRUE(dirs.ok()) << dirs.error();
    EXPECT_EQ(kd::test::entries(tmp.path()), c.made);
    EXPECT_EQ(kd::test::mode_of(state), 0700u);
    EXPECT_EQ(kd::test::entries(state), std::vector<std::string>{"auth"});
    EXPECT_EQ(kd::test::mode_of(state / "auth"), 0700u);
    // The same folder is found again by the same spelling, for writing and for reading.
    ASSERT_TRUE(kd::store::write_encrypted_file(home, "s", kd::as_bytes("v")).ok());
    EXPECT_EQ(kd::store::read_encrypted_file(state, "s"), kd::to_bytes("v"));
    EXPECT_EQ(kd::store::read_encrypted_file(home, "s"), kd::to_bytes("v"));
  }
}

// Where the state folder is reached through links, each layout built twice: with links of the
// user (followed, the folder used) and, as root, with one link given to another user (that user
// could point it elsewhere at any moment: nothing is followed, read or written through it).
struct LinkLayout {
  const char* name;
  const char* home;     // the path handed over, relative to the case's folder
  const char* foreign;  // the link given to another user
};
constexpr LinkLayout kLinkLayouts[] = {
    // "home" links to "real", the state folder.
    {"link", "home", "home"},
    {"link named with a trailing slash", "home/", "home"},
    {"link named with a trailing full stop", "home/.", "home"},
    // "home" -> "mid" -> "real".
    {"link in the middle of a chain", "home", "mid"},
    {"chain named with a trailing slash", "home/", "mid"},
    // "way" links to "base"; the state folder is "base/real".
    {"link on the way", "way/real", "way"},
    {"link on the way, stepped back out of", "way/../base/real", "way"},
};

void make_link_layout(const fs::path& dir, const LinkLayout& layout) {
  const std::string_view name = layout.name;
  if (name.starts_with("link on the way")) {
    fs::create_directories(dir / "base" / "real");
    fs::create_directory_symlink(dir / "base", dir / "way");
  } else if (std::string_view(layout.foreign) == "mid") {
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "mid");
    fs::create_directory_symlink("mid", dir / "home");  // relative: found beside the link
  } else {
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "home");
  }
}

fs::path real_of(const fs::path& dir, const LinkLayout& layout) {
  return std::string_view(layout.name).starts_with("link on the way") ? dir / "base" / "real" : dir / "real";
}

TEST(EnsureAuthDir, LinksOfTheUserAreFollowedHoweverTheFolderIsSpelled) {
  kd::test::ScopedEnv no_key("KESTOVA_API_KEY", std::nullopt);
  kd::test::ScopedEnv no_device("KESTOVA_DEVICE_ID", std::nullopt);
  for (const LinkLayout& layout : kLinkLayouts) {
    SCOPED_TRACE(layout.name);
    TempDir tmp;
    make_link_layout(tmp.path(), layout);
    const fs::path home = tmp.path().native() + "/" + layout.home;
    const fs::path real = real_of(tmp.path(), layout);
    ASSERT_TRUE(kd::store::write_encrypted_file(home, "s", kd::as_bytes("through links")).ok());
    EXPECT_EQ(kd::store::read_encrypted_file(real, "s"), kd::to_bytes("through links"));
    EXPECT_EQ(kd::store::read_encrypted_file(home, "s"), kd::to_bytes("through links"));
    ASSERT_TRUE(kd::store::save_api_key(kd::store::store_context(home), {"mine", std::nullopt}).ok());
    const auto key = kd::store::read_api_key(kd::store::store_context(real));
    ASSERT_TRUE(key.ok() && key->has_value());
    EXPECT_EQ((*key)->token, "mine");
    const auto device = kd::store::resolve_device_id(home);
    ASSERT_TRUE(device.ok()) << device.error();
    EXPECT_EQ(kd::test::read_text(real / "auth" / "device_id"), *device);
    EXPECT_EQ(kd::test::mode_of(real / "auth"), 0700u);
  }
}

// One layout with its foreign link: refused by every operation, and nothing in the folder changes.
// A check that fails ends only this layout's checks.
void expect_not_followed(const LinkLayout& layout) {
  constexpr uid_t kOther = 4242;
  SCOPED_TRACE(layout.name);
  TempDir tmp;
  make_link_layout(tmp.path(), layout);
  const fs::path real = real_of(tmp.path(), layout);
  ASSERT_TRUE(kd::store::write_encrypted_file(real, "s", kd::as_bytes("before")).ok());
  ASSERT_TRUE(kd::store::save_api_key(kd::store::store_context(real), {"kept", std::nullopt}).ok());
  ASSERT_EQ(::lchown((tmp / layout.foreign).c_str(), kOther, kOther), 0);
  const auto before = kd::test::entries(real / "auth");
  const fs::path home = tmp.path().native() + "/" + layout.home;

  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(home), "Refusing to use a credential symlink");
  EXPECT_STORAGE_ERROR(kd::store::write_encrypted_file(home, "t", kd::as_bytes("x")),
                       "Refusing to use a credential symlink");
  EXPECT_FALSE(kd::store::read_encrypted_file(home, "s"));
  EXPECT_FALSE(kd::store::auth_entry_exists(home, "master.key"));
  const auto key = kd::store::read_api_key(kd::store::store_context(home));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_FALSE(key->has_value());
  EXPECT_STORAGE_ERROR(kd::store::resolve_device_id(home), "Refusing to use a device identity symlink");
  EXPECT_EQ(kd::test::entries(real / "auth"), before);
}

TEST(EnsureAuthDir, LinksOfAnotherUserAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link away (root)";
  kd::test::ScopedEnv no_key("KESTOVA_API_KEY", std::nullopt);
  kd::test::ScopedEnv no_device("KESTOVA_DEVICE_ID", std::nullopt);
  for (const LinkLayout& layout : kLinkLayouts) expect_not_followed(layout);
}

}  // namespace
