/*
 * Tests the device identity: which strings count as ids, and how resolve_device_id chooses one
 * from the environment, a stored auth/device_id, the files of earlier versions, or a newly
 * generated id, and what it writes back. Each case runs in its own TempDir with KESTOVA_DEVICE_ID
 * set or cleared through ScopedEnv, so cases share no files or environment. The checks cover the
 * stored file's exact bytes and mode, links and folders standing where files should be, and, when
 * run as root, files given to another user.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "store/identity.hpp"
#include "store_test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kd::store;
using kd::test::ScopedEnv;
using kd::test::TempDir;
using kd::test::write_text;

// A generated id is the prefix plus exactly 48 lowercase hex digits, 54 characters in all; every
// fallback in these tests must match it in full.
const std::regex kGenerated("kxdev_[0-9a-f]{48}");

TEST(DeviceId, Forms) {
  struct Case {
    std::string id;
    bool valid, generated;
  };
  // The cases pin the bounds: 8 to 64 characters of letters, digits, '-' and '_', so 7 characters,
  // 65 characters, a full stop or a blank fail. generated_device_id is narrower: uppercase 'A', 47
  // digits or a 'g' still make a valid id, but not a generated one.
  const Case cases[] = {
      {"abcdefgh", true, false},
      {"abcdefg", false, false},
      {std::string(64, 'a'), true, false},
      {std::string(65, 'a'), false, false},
      {"abc-def_GH9", true, false},
      {"abc.defgh", false, false},
      {"abcd efgh", false, false},
      {"kxdev_" + std::string(48, 'a'), true, true},
      {"kxdev_" + std::string(48, 'A'), true, false},
      {"kxdev_" + std::string(47, 'a'), true, false},
      {"kxdev_" + std::string(48, 'g'), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::valid_device_id(c.id), c.valid) << c.id;
    EXPECT_EQ(store::generated_device_id(c.id), c.generated) << c.id;
  }
  EXPECT_TRUE(std::regex_match(store::new_device_id(), kGenerated));
  // Two calls must differ, so new ids are not a fixed value.
  EXPECT_NE(store::new_device_id(), store::new_device_id());
}

TEST(DeviceId, EnvironmentValueWinsWhenValid) {
  TempDir tmp;
  struct Case {
    std::string value;
    bool taken;
  };
  // Surrounding white space is trimmed, so " env-device-1 \n" gives "env-device-1"; a value that
  // is too short or too long, has a full stop, or is empty is ignored and an id is generated.
  const Case cases[] = {
      {" env-device-1 \n", true}, {"abcdefg", false}, {std::string(65, 'x'), false},
      {"env.device", false},      {"", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("KESTOVA_DEVICE_ID", c.value);
    auto id = store::resolve_device_id(tmp / "state");
    ASSERT_TRUE(id.ok()) << id.error();
    if (c.taken) {
      EXPECT_EQ(*id, "env-device-1");
      // An accepted environment value returns before the state folder is touched.
      EXPECT_FALSE(fs::exists(tmp / "state"));  // nothing read or written
    } else {
      EXPECT_TRUE(std::regex_match(*id, kGenerated)) << c.value;
    }
  }
}

TEST(DeviceId, GeneratedOnceAndStoredExactly) {
  TempDir tmp;
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  auto first = store::resolve_device_id(tmp.path());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(std::regex_match(*first, kGenerated));
  // The stored bytes are the id alone, with no newline, and the file is owner read/write only.
  EXPECT_EQ(kd::test::read_text(tmp / "auth" / "device_id"), *first);  // no line end
  EXPECT_EQ(kd::test::mode_of(tmp / "auth" / "device_id"), 0600u);
  EXPECT_EQ(kd::test::mode_of(tmp / "auth"), 0700u);
  // The second call reads back the stored id instead of generating a new one.
  EXPECT_EQ(store::resolve_device_id(tmp.path()).value(), *first);
  EXPECT_EQ(kd::test::entries(tmp / "auth"), std::vector<std::string>{"device_id"});
}

// Earlier versions' files, each alone and in precedence order.
TEST(DeviceId, LegacyFilesInOrder) {
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  struct File {
    const char* path;
    const char* content;
  };
  struct Case {
    std::vector<File> files;
    std::string want;  // empty: a generated id
  };
  // One source per case shows precedence: user.json's device_id beats its uuid unless it is not a
  // valid string; a device.id that is too short, or user.json with text after the object, passes
  // to the next file; a duplicated key or a non-object file counts as no id at all.
  const Case cases[] = {
      {{{"device.id", "  legacy-one\n"}}, "legacy-one"},
      {{{"user.json", R"({"device_id": "dev-from-user", "uuid": "uuid-from-user"})"}}, "dev-from-user"},
      {{{"user.json", R"({"device_id": 5, "uuid": "0f8fad5b-d9cb-469f-a165-70867728950e"})"}},
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {{{"user.json", R"({"device_id": "bad id!", "uuid": "good-uuid"})"}}, "good-uuid"},
      {{{"id/hw_info.json", R"({"device_id": "hw-info-id"})"}}, "hw-info-id"},
      {{{"id/machine_id.txt", "machine-txt-id\n"}}, "machine-txt-id"},
      {{{"device.id", "short"}, {"user.json", R"({"uuid": "second-choice"})"}}, "second-choice"},
      {{{"user.json", R"({"uuid": "u-first-x"} trailing)"}, {"id/machine_id.txt", "last-choice"}},
       "last-choice"},
      {{{"user.json", R"({"uuid": "twice-id", "uuid": "twice-id"})"}}, ""},
      {{{"id/hw_info.json", R"(["hw-in-array"])"}}, ""},
      {{{"device.id", "first-one"}, {"id/machine_id.txt", "last-one1"}}, "first-one"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    for (const File& f : c.files) write_text(tmp / f.path, f.content);
    auto id = store::resolve_device_id(tmp.path());
    ASSERT_TRUE(id.ok()) << id.error();
    if (c.want.empty()) {
      EXPECT_TRUE(std::regex_match(*id, kGenerated)) << *id;
    } else {
      EXPECT_EQ(*id, c.want);
    }
    // Whichever id wins, legacy or generated, is written to auth/device_id.
    EXPECT_EQ(kd::test::read_text(tmp / "auth" / "device_id"), *id);
  }
}

TEST(DeviceId, LegacyFilesBehindLinksAreSkipped) {
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  TempDir tmp;
  const fs::path home = tmp / "state";
  write_text(tmp / "elsewhere" / "device.id", "linked-legacy");
  write_text(tmp / "elsewhere" / "hw_info.json", R"({"device_id": "linked-hw-info"})");
  fs::create_directories(home);
  fs::create_symlink(tmp / "elsewhere" / "device.id", home / "device.id");
  // Through this folder link, id/hw_info.json would resolve to a readable file, so the generated
  // result shows the link itself was refused.
  fs::create_directory_symlink(tmp / "elsewhere", home / "id");
  auto id = store::resolve_device_id(home);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, kGenerated)) << *id;
}

TEST(DeviceId, LegacyIdReplacesOnlyAGeneratedStoredId) {
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  TempDir tmp;
  auto generated = store::resolve_device_id(tmp.path());
  ASSERT_TRUE(generated.ok());
  write_text(tmp / "user.json", R"({"uuid": "0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // A legacy file found after a generated id was stored replaces that stored id.
  EXPECT_EQ(store::resolve_device_id(tmp.path()).value(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(kd::test::read_text(tmp / "auth" / "device_id"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(kd::test::mode_of(tmp / "auth" / "device_id"), 0600u);

  // A stored id of the user's own choosing stays.
  write_text(tmp / "auth" / "device_id", "chosen-by-user");
  // A stored id that is not of the generated form counts as chosen by the user and is not replaced
  // by the legacy uuid.
  EXPECT_EQ(store::resolve_device_id(tmp.path()).value(), "chosen-by-user");
}

TEST(DeviceId, StoredIdMustHaveAValidForm) {
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  struct Case {
    std::string stored;
    std::string want;  // empty: the format error
  };
  // A stored value with the kxdev_ prefix must be exactly the generated form, even where
  // valid_device_id would accept it; other values are trimmed and must be valid, and an empty file
  // is an error rather than a reason to generate.
  const Case cases[] = {
      {"kxdev_" + std::string(48, 'A'), ""},
      {"kxdev_" + std::string(47, 'a'), ""},
      {"kxdev_short", ""},
      {"short", ""},
      {"has a blank", ""},
      {"", ""},
      {" stored-by-hand\n", "stored-by-hand"},
      {"kxdev_" + std::string(48, 'b') + "\n", "kxdev_" + std::string(48, 'b')},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_text(tmp / "auth" / "device_id", c.stored);
    auto id = store::resolve_device_id(tmp.path());
    if (c.want.empty()) {
      EXPECT_STORAGE_ERROR(id, "Persisted device identity has an invalid format");
    } else {
      ASSERT_TRUE(id.ok()) << id.error();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(DeviceId, LinksAndFoldersInPlaceOfTheStoredId) {
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  TempDir tmp;
  const fs::path home = tmp / "state";
  write_text(tmp / "target", "kxdev_" + std::string(48, 'c'));
  fs::create_directories(home / "auth");
  // A stored id that is a symbolic link is refused even though its target holds a well-formed id.
  fs::create_symlink(tmp / "target", home / "auth" / "device_id");
  EXPECT_STORAGE_ERROR(store::resolve_device_id(home), "Refusing to use a device identity symlink");
  fs::remove(home / "auth" / "device_id");

  fs::create_directory(home / "auth" / "device_id");
  // A folder named device_id cannot be read, which gives a read error rather than a fresh id.
  EXPECT_STORAGE_ERROR(store::resolve_device_id(home), "Unable to read the device identity");

  // A state folder that is a link to nothing.
  fs::create_directory_symlink(tmp / "nowhere", tmp / "linked");
  EXPECT_STORAGE_ERROR(store::resolve_device_id(tmp / "linked"), "Refusing to use a device identity symlink");
}

// In a state folder others can write to, an id another user left there is not this installation's:
// it neither becomes the id nor replaces a generated one. The same files of the user do both.
TEST(DeviceId, LegacyFilesOfAnotherUserAreNotTakenIn) {
  // chown to another uid needs root; without it, the whole test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files away (root)";
  constexpr uid_t kOther = 4242;
  ScopedEnv env("KESTOVA_DEVICE_ID", std::nullopt);
  struct Case {
    const char* path;
    const char* content;
    const char* id;     // the id it holds
    const char* given;  // what goes to the other user
  };
  // The last case gives away only the id folder, so the user's own file sits in a folder another
  // user controls.
  const Case cases[] = {
      {"device.id", "their-device-id", "their-device-id", "device.id"},
      {"user.json", R"({"uuid": "their-user-uuid"})", "their-user-uuid", "user.json"},
      {"id/hw_info.json", R"({"device_id": "their-hw-info"})", "their-hw-info", "id/hw_info.json"},
      {"id/machine_id.txt", "their-machine-id", "their-machine-id", "id/machine_id.txt"},
      // The user's own file in a folder of another user, who could swap it at will.
      {"id/machine_id.txt", "their-machine-id", "their-machine-id", "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.given) + " of " + c.path);
    // Each case runs twice: with no stored id, and with a generated id stored before the foreign
    // file appears.
    for (const bool stored : {false, true}) {
      TempDir tmp;
      std::string generated;
      if (stored) {
        generated = store::resolve_device_id(tmp.path()).value();
        ASSERT_TRUE(std::regex_match(generated, kGenerated));
      }
      write_text(tmp / c.path, c.content);
      ASSERT_EQ(::chown((tmp / c.given).c_str(), kOther, kOther), 0);
      auto id = store::resolve_device_id(tmp.path());
      ASSERT_TRUE(id.ok()) << id.error();
      // The foreign file's id is never taken: the result is the generated form.
      EXPECT_TRUE(std::regex_match(*id, kGenerated)) << *id;
      // An id that was already stored and generated is kept, not replaced.
      if (stored) EXPECT_EQ(*id, generated);
      EXPECT_EQ(kd::test::read_text(tmp / "auth" / "device_id"), *id);

      // Once it is the user's own, it is the installation's id.
      ASSERT_EQ(::chown((tmp / c.given).c_str(), ::geteuid(), ::getegid()), 0);
      // Once the file and folder are the user's own again, the legacy id wins, replacing the
      // generated one.
      EXPECT_EQ(store::resolve_device_id(tmp.path()).value(), c.id);
    }
  }
}

}  // namespace
