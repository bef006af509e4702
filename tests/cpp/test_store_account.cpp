/*
 * Tests how the store reads and saves the API key in a temporary home, checked against the files
 * left under `auth`. A record is looked for in this order across the tests: the environment
 * variable, the encrypted `credentials.enc` under `master.key` (or `credentials.json` in the plain
 * layout), then a legacy `api_key.json` handled per MigrationMode. A record sealed under the
 * machine-bound legacy key is upgraded to the master key on its first read. The fixture unsets
 * KESTOVA_API_KEY so that only the store's own files decide each result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/build_settings.hpp"
#include "crypto/crypto.hpp"
#include "service_error/service_error.hpp"
#include "store/account_key.hpp"
#include "store/state_files.hpp"
#include "store/store_internal.hpp"
#include "store_test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kd::store;
using kd::service_error::AuthError;
using kd::service_error::AuthErrorKind;
using kd::test::ScopedEnv;
using kd::test::TempDir;
using kd::test::write_text;
using store::Credential;
using store::MigrationMode;
using store::StoreContext;

// Builds an expected Credential; a nullopt username is what the stored record writes as
// `"username":null`.
Credential cred(std::string token, std::optional<std::string> username) {
  return Credential{std::move(token), std::move(username)};
}

// The expected error for a credential problem, carrying the same fixed kind, flag and "login"
// value in every case these tests check.
AuthError credential_failure(const char* code, const char* message, const char* message_vi) {
  return AuthError{code, AuthErrorKind::Credential, message, message_vi, false, "login"};
}

// The stored record opened with the primitives and the key file directly.
std::string stored_record(const fs::path& home) {
  // Reads the record without the store's code: the first 12 bytes of `credentials.enc` are the
  // nonce, the rest is ciphertext plus tag, and there is no associated data.
  const kd::Bytes key = kd::test::read_bytes(home / "auth" / "master.key");
  const kd::Bytes data = kd::test::read_bytes(home / "auth" / "credentials.enc");
  auto plain =
      kd::crypto::aes256gcm_open(key, kd::ByteView(data).first(12), {}, kd::ByteView(data).subspan(12));
  // A marker string instead of a failure, so a record that will not open shows up as a visible
  // mismatch in the comparison.
  if (!plain) return "<does not open>";
  return std::string(kd::as_text(*plain));
}

class AccountKey : public ::testing::Test {
 protected:
  // Defaults to Preserve and the encrypted layout; `plaintext` true selects `credentials.json`
  // instead.
  StoreContext context(MigrationMode mode = MigrationMode::Preserve, bool plaintext = false) const {
    return StoreContext{tmp.path(), plaintext, mode};
  }
  // Declared before `tmp`, so the variable is already unset when each test body starts.
  ScopedEnv no_env_key{"KESTOVA_API_KEY", std::nullopt};
  TempDir tmp;
};

TEST_F(AccountKey, EnvironmentKeyIsTakenAsSet) {
  {
    // Leading and trailing blanks are kept as part of the key, not trimmed.
    ScopedEnv env("KESTOVA_API_KEY", "  key with blanks \t");
    auto key = store::read_api_key(context());
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, cred("  key with blanks \t", std::nullopt));
  }
  // A value that is empty or blank only is an error, not the same as an unset variable.
  for (const char* blank : {"", "  \n"}) {
    ScopedEnv env("KESTOVA_API_KEY", blank);
    auto key = store::read_api_key(context());
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), credential_failure("KESTOVA_AUTH_CREDENTIAL_MISSING", "KESTOVA_API_KEY is empty",
                                              "Biến môi trường KESTOVA_API_KEY đang trống"));
  }
  {
    ScopedEnv env("KESTOVA_API_KEY", "\xff\xfe");  // not text: as if unset
    EXPECT_EQ(store::read_api_key(context()).value(), std::nullopt);
  }
  // Reading from the environment writes nothing into the home folder.
  EXPECT_TRUE(kd::test::entries(tmp.path()).empty());
}

TEST_F(AccountKey, NothingConfiguredCreatesNothing) {
  const fs::path home = tmp / "absent";
  // Even Consume, which may delete a legacy file, leaves a home that does not exist uncreated.
  EXPECT_EQ(store::read_api_key(StoreContext{home, false, MigrationMode::Consume}).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(AccountKey, SavedRecordRoundTrips) {
  ASSERT_TRUE(store::save_api_key(context(), cred("tok-1", "an \"analyst\"")).ok());
  // The quotes in the username are escaped by the JSON serialization, and the token comes before
  // the username.
  EXPECT_EQ(stored_record(tmp.path()), R"({"token":"tok-1","username":"an \"analyst\""})");
  EXPECT_EQ(kd::test::mode_of(tmp / "auth" / "credentials.enc"), 0600u);
  EXPECT_EQ(store::read_api_key(context()).value(), cred("tok-1", "an \"analyst\""));

  ASSERT_TRUE(store::save_api_key(context(), cred("tok-2", std::nullopt)).ok());
  EXPECT_EQ(stored_record(tmp.path()), R"({"token":"tok-2","username":null})");

  // The plain layout writes its own `credentials.json`; the encrypted record from the previous
  // save stays, as the last line checks.
  ASSERT_TRUE(store::save_api_key(context(MigrationMode::Preserve, true), cred("plain", std::nullopt)).ok());
  EXPECT_EQ(kd::test::read_text(tmp / "auth" / "credentials.json"), R"({"token":"plain","username":null})");
  EXPECT_EQ(store::read_api_key(context(MigrationMode::Preserve, true)).value(), cred("plain", std::nullopt));
  EXPECT_EQ(store::read_api_key(context()).value(), cred("tok-2", std::nullopt));
}

TEST_F(AccountKey, SaveRefusals) {
  for (const char* blank : {"", " \t\n"}) {
    auto saved = store::save_api_key(context(), cred(blank, std::nullopt));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), credential_failure("KESTOVA_AUTH_CREDENTIAL_MISSING", "API key is empty",
                                                "Khoá API đang trống"));
  }
  // A token that is not valid UTF-8 cannot be put into JSON, and this fails as a storage error
  // rather than a credential error.
  EXPECT_STORAGE_ERROR(store::save_api_key(context(), cred("bad \xff text", std::nullopt)),
                       "Unable to serialize the credential");
  write_text(tmp / "elsewhere", "untouched");
  // Both saving and reading refuse the link, and its target keeps its content.
  fs::create_symlink(tmp / "elsewhere", tmp / "auth" / "credentials.enc");
  EXPECT_STORAGE_ERROR(store::save_api_key(context(), cred("tok", std::nullopt)),
                       "Refusing to use a credential symlink");
  EXPECT_STORAGE_ERROR(store::read_api_key(context()), "Refusing to use a credential symlink");
  EXPECT_EQ(kd::test::read_text(tmp / "elsewhere"), "untouched");
}

TEST_F(AccountKey, RecordsOfOtherShapes) {
  // Creates the master key so that each case can be sealed exactly as the store seals a record.
  auto key = store::load_master_key(tmp.path());
  ASSERT_TRUE(key.ok());
  struct Case {
    std::string plaintext;
    std::optional<Credential> want;  // none: the payload error
  };
  // Only a JSON object with a string `token` is split into fields, and extra fields are ignored.
  // Any other text, including JSON with no string token and the empty string, is taken whole as a
  // raw token. Only bytes that are not text count as a corrupt payload.
  const Case cases[] = {
      {"raw-token-of-old", cred("raw-token-of-old", std::nullopt)},  // the older form
      {" raw with blanks\n", cred(" raw with blanks\n", std::nullopt)},
      {R"({"token":"t","username":null,"extra":1})", cred("t", std::nullopt)},
      {R"({"username":"u"})", cred(R"({"username":"u"})", std::nullopt)},
      {R"({"token":7})", cred(R"({"token":7})", std::nullopt)},
      {"", cred("", std::nullopt)},
      {"\xff\x00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto sealed = store::encrypt_state(key->view(), kd::as_bytes(c.plaintext));
    ASSERT_TRUE(sealed.ok());
    kd::test::write_bytes(tmp / "auth" / "credentials.enc", *sealed);
    auto read = store::read_api_key(context());
    if (c.want) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.want);
    } else {
      EXPECT_STORAGE_ERROR(read, "Credential payload is corrupt");
    }
  }
  // These 32 bytes cover a nonce and a tag, so the failure is in decryption and not a "corrupt"
  // short file.
  write_text(tmp / "auth" / "credentials.enc", "not sealed at all, 32 bytes long");
  EXPECT_STORAGE_ERROR(store::read_api_key(context()), "Credential file cannot be decrypted");
}

// api_key.json of earlier versions, by mode and content.
TEST_F(AccountKey, LegacyKeyFileMigration) {
  struct Case {
    MigrationMode mode;
    std::string content;
    std::optional<std::string> token;  // none: the error below
    const char* error_code;
    const char* error_message;
    bool file_kept;
  };
  // A JSON `api_key` string is taken as it is, blanks included, while a bare key loses its
  // trailing newline. Other JSON is taken whole. Empty or blank legacy content is INVALID, but a
  // JSON key of blanks passes that check and is then refused by the save as MISSING. Consume
  // deletes the file only when the key was stored.
  const Case cases[] = {
      {MigrationMode::Preserve, R"({"api_key": " k-json "})", " k-json ", nullptr, nullptr, true},
      {MigrationMode::Consume, R"({"api_key": "k-json"})", "k-json", nullptr, nullptr, false},
      {MigrationMode::Preserve, "bare-key\n", "bare-key", nullptr, nullptr, true},
      {MigrationMode::Preserve, R"({"other": 1})", R"({"other": 1})", nullptr, nullptr, true},
      {MigrationMode::Preserve, R"({"api_key": 12})", R"({"api_key": 12})", nullptr, nullptr, true},
      {MigrationMode::Disabled, R"({"api_key": "k"})", std::nullopt, nullptr, nullptr, true},
      {MigrationMode::Preserve, R"({"api_key": ""})", std::nullopt, "KESTOVA_AUTH_CREDENTIAL_INVALID",
       "Legacy API key is empty", true},
      {MigrationMode::Consume, " \n", std::nullopt, "KESTOVA_AUTH_CREDENTIAL_INVALID",
       "Legacy API key is empty", true},
      {MigrationMode::Consume, R"({"api_key": "   "})", std::nullopt, "KESTOVA_AUTH_CREDENTIAL_MISSING",
       "API key is empty", true},
  };
  for (const Case& c : cases) {
    // A fresh home for each case, so no record from an earlier case is found first.
    TempDir home;
    write_text(home / "api_key.json", c.content);
    auto read = store::read_api_key(StoreContext{home.path(), false, c.mode});
    SCOPED_TRACE(c.content);
    if (c.error_code) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().code, c.error_code);
      EXPECT_EQ(read.error().message, c.error_message);
      // A failed migration leaves no record behind.
      EXPECT_FALSE(fs::exists(home / "auth" / "credentials.enc"));
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      if (c.token) {
        EXPECT_EQ(*read, cred(*c.token, std::nullopt));
        // The migrated key is stored as a new record with a null username; ordered_json keeps the
        // store's field order.
        EXPECT_EQ(stored_record(home.path()),
                  nlohmann::ordered_json({{"token", *c.token}, {"username", nullptr}}).dump());
      } else {
        EXPECT_EQ(*read, std::nullopt);
        // With Disabled, the `auth` folder is not even created.
        EXPECT_FALSE(fs::exists(home / "auth"));
      }
    }
    EXPECT_EQ(fs::exists(home / "api_key.json"), c.file_kept);
  }
  TempDir home;
  write_text(home / "api_key.json", R"({"api_key": ""})");
  // The same failure checked in full, including its Vietnamese message.
  EXPECT_EQ(store::read_api_key(StoreContext{home.path(), false, MigrationMode::Preserve}).error(),
            credential_failure("KESTOVA_AUTH_CREDENTIAL_INVALID", "Legacy API key is empty",
                               "Tệp khoá API cũ đang trống"));
}

// Once a record exists, the legacy file is no longer read as a key, but each mode still acts on
// the file itself.
TEST_F(AccountKey, LegacyKeyFileOnceStored) {
  ASSERT_TRUE(store::save_api_key(context(), cred("stored", std::nullopt)).ok());
  write_text(tmp / "api_key.json", "legacy");
  ::chmod((tmp / "api_key.json").c_str(), 0644);
  // Preserve: not read again, but no longer readable by others.
  EXPECT_EQ(store::read_api_key(context()).value(), cred("stored", std::nullopt));
  EXPECT_EQ(kd::test::mode_of(tmp / "api_key.json"), 0600u);
  // Consume: deleted, the stored key stays.
  EXPECT_EQ(store::read_api_key(context(MigrationMode::Consume)).value(), cred("stored", std::nullopt));
  EXPECT_FALSE(fs::exists(tmp / "api_key.json"));
}

TEST_F(AccountKey, PreservedLegacyFileBecomesOwnerOnly) {
  for (unsigned mode : {0644u, 0640u, 0604u, 0600u, 0400u}) {
    TempDir home;
    write_text(home / "api_key.json", "legacy-key");
    ::chmod((home / "api_key.json").c_str(), mode);
    ASSERT_TRUE(store::read_api_key(StoreContext{home.path(), false, MigrationMode::Preserve}).ok());
    // Any group or other read bit forces the mode to 0600; otherwise it is left alone. For
    // example, 0604 & 044 = 004, so the result is 0600, while 0400 has no such bit and stays 0400.
    EXPECT_EQ(kd::test::mode_of(home / "api_key.json"), (mode & 044) ? 0600u : mode) << std::oct << mode;
  }
}

// A key file another user dropped into the folder (one left open to others by an earlier version)
// is not the user's key: neither taken in, nor changed, nor removed.
TEST_F(AccountKey, LegacyKeyFileOfAnotherUserIsLeftAlone) {
  // Only root can hand the file to uid 4242 with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file away (root)";
  for (MigrationMode mode : {MigrationMode::Preserve, MigrationMode::Consume}) {
    for (bool stored : {false, true}) {
      TempDir home;
      if (stored)
        ASSERT_TRUE(store::save_api_key(StoreContext{home.path(), false, mode}, cred("mine", {})).ok());
      write_text(home / "api_key.json", R"({"api_key": "theirs"})");
      ASSERT_EQ(::chown((home / "api_key.json").c_str(), 4242, 4242), 0);
      ASSERT_EQ(::chmod((home / "api_key.json").c_str(), 0644), 0);
      auto read = store::read_api_key(StoreContext{home.path(), false, mode});
      ASSERT_TRUE(read.ok()) << read.error();
      // The file owned by someone else is ignored in both modes: the result is the stored key if
      // there is one, or none. No record is created from it, and its 0644 mode is not changed.
      EXPECT_EQ(*read, stored ? std::optional(cred("mine", {})) : std::nullopt);
      EXPECT_EQ(fs::exists(home / "auth" / "credentials.enc"), stored);
      EXPECT_EQ(kd::test::mode_of(home / "api_key.json"), 0644u);
    }
  }
}

TEST_F(AccountKey, LegacyKeyFileThatCannotBeRead) {
  write_text(tmp / "real-key", "linked-key");
  fs::create_symlink(tmp / "real-key", tmp / "api_key.json");
  // A link in place of the legacy file is refused, not followed.
  EXPECT_STORAGE_ERROR(store::read_api_key(context()), "Refusing to use a credential symlink");
  // Disabled: never looked at.
  EXPECT_EQ(store::read_api_key(context(MigrationMode::Disabled)).value(), std::nullopt);
  fs::remove(tmp / "api_key.json");

  // A pipe fails with a read error at once instead of blocking the read.
  ASSERT_EQ(::mkfifo((tmp / "api_key.json").c_str(), 0600), 0);
  EXPECT_STORAGE_ERROR(store::read_api_key(context()), "Unable to read the legacy API key");
  fs::remove(tmp / "api_key.json");
  // Content that is not UTF-8 is a read error, and nothing gets stored from it.
  write_text(tmp / "api_key.json", "\xc3\x28 not utf-8");
  EXPECT_STORAGE_ERROR(store::read_api_key(context()), "Unable to read the legacy API key");
  EXPECT_FALSE(fs::exists(tmp / "auth" / "credentials.enc"));
}

TEST(MachineIdentifier, SourcesInOrder) {
  TempDir tmp;
  // Both valid identifiers are 32 lowercase hexadecimal characters.
  const std::string id1(32, 'a'), id2 = "0123456789abcdef0123456789abcdef";
  write_text(tmp / "good1", id1 + "\n");
  write_text(tmp / "good2", id2 + "\n");
  write_text(tmp / "uninitialized", "uninitialized\n");
  write_text(tmp / "upper", std::string(32, 'A') + "\n");
  write_text(tmp / "empty", "");
  const std::string missing = (tmp / "missing").native(), good1 = (tmp / "good1").native(),
                    good2 = (tmp / "good2").native(), uninit = (tmp / "uninitialized").native(),
                    upper = (tmp / "upper").native(), empty = (tmp / "empty").native();
  struct Case {
    std::vector<const char*> files;
    const char* user;
    std::string want;
  };
  // The first listed file holding a valid identifier wins. "uninitialized", empty and upper-case
  // contents are skipped, and then the user name is used. A set but empty user is returned as it
  // is; only a null user falls back to kLegacyDefaultUser.
  const Case cases[] = {
      {{good1.c_str(), good2.c_str()}, "alice", id1},
      {{missing.c_str(), good2.c_str()}, "alice", id2},
      {{uninit.c_str(), empty.c_str(), upper.c_str()}, "alice", "alice"},
      {{missing.c_str()}, "", ""},  // set but empty is still the user name
      {{missing.c_str()}, nullptr, std::string(kd::build::kLegacyDefaultUser)},
  };
  for (const Case& c : cases) EXPECT_EQ(store::machine_identifier(c.files, c.user), c.want);
  EXPECT_EQ(kd::build::kLegacyDefaultUser.size(), 20u);
}

// A record an earlier version encrypted under the machine-bound key, before there was a master key.
TEST_F(AccountKey, RecordOfEarlierVersionIsUpgraded) {
  // Seals an old raw token under the machine-bound key, as an earlier record was stored.
  auto legacy = store::legacy_credential_key();
  ASSERT_TRUE(legacy.ok());
  auto sealed = store::encrypt_state(legacy->view(), kd::as_bytes("old-format-token"));
  ASSERT_TRUE(sealed.ok());
  kd::test::write_bytes(tmp / "auth" / "credentials.enc", *sealed);

  // The first read accepts the old record and rewrites it as JSON under a newly created 32-byte
  // master key. The second read then opens that new record.
  EXPECT_EQ(store::read_api_key(context()).value(), cred("old-format-token", std::nullopt));
  EXPECT_EQ(fs::file_size(tmp / "auth" / "master.key"), 32u);
  EXPECT_EQ(stored_record(tmp.path()), R"({"token":"old-format-token","username":null})");
  EXPECT_EQ(store::read_api_key(context()).value(), cred("old-format-token", std::nullopt));

  // Under any other key it cannot be read, and nothing is created.
  TempDir other;
  // A key that is neither the master key nor the legacy key.
  kd::test::write_bytes(other / "auth" / "credentials.enc",
                        *store::encrypt_state(kd::Bytes(32, 9), kd::as_bytes("x")));
  EXPECT_STORAGE_ERROR(store::read_api_key(StoreContext{other.path(), false, MigrationMode::Preserve}),
                       "Credential file cannot be decrypted");
  // A read that fails does not create a master key as a side effect.
  EXPECT_FALSE(fs::exists(other / "auth" / "master.key"));
}

}  // namespace
