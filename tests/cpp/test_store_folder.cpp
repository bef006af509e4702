#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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
  const mode_t old_mask = ::umask(0);  // even a permissive mask leaves `auth` owner-only
  auto dirs = kd::store::ensure_auth_dir(home);
  ::umask(old_mask);
  ASSERT_TRUE(dirs.ok()) << dirs.error();
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(kd::test::mode_of(home / "auth"), 0700u);

  fs::permissions(home / "auth", fs::perms::all);
  ASSERT_TRUE(kd::store::ensure_auth_dir(home).ok());
  EXPECT_EQ(kd::test::mode_of(home / "auth"), 0700u);
}

TEST(EnsureAuthDir, RefusesLinksAndFilesInPlaceOfTheFolders) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "auth");
  fs::permissions(tmp / "real" / "auth", fs::perms::all);

  fs::create_directory_symlink(tmp / "real", tmp / "linked-home");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "linked-home"),
                       "Refusing to use a credential symlink");
  EXPECT_STORAGE_ERROR(kd::store::ensure_auth_dir(tmp / "linked-home", kd::store::kDeviceLinks),
                       "Refusing to use a device identity symlink");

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

}  // namespace
