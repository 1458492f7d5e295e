#include "keyring.h"

#include <stdlib.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/veltrano-keyring-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(FileKeyring, StoresPrivateFilesAndReplacesThem) {
  TempDir tmp;
  auto keyring = fileKeyring(tmp.path() / "data" / "veltrano");
  auto missing = keyring->get("VeltranoVPN", "account");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kSecretNotFound));

  ASSERT_TRUE(keyring->set("VeltranoVPN", "account", "first"));
  ASSERT_TRUE(keyring->set("VeltranoVPN", "account", "second"));
  ASSERT_TRUE(keyring->set("VeltranoVPN", "other", "third"));
  EXPECT_EQ(keyring->get("VeltranoVPN", "account").value(), "second");
  EXPECT_EQ(keyring->get("VeltranoVPN", "other").value(), "third");

  fs::path file = tmp.path() / "data" / "veltrano" / "VeltranoVPN.account.key";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the two key files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

TEST(FileKeyring, UnreadableFileIsNotAMissingSecret) {
  TempDir tmp;
  auto keyring = fileKeyring(tmp.path());
  fs::create_directory(tmp.path() / "VeltranoVPN.account.key");
  auto read = keyring->get("VeltranoVPN", "account");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is(kSecretNotFound)) << read.error().text();
}

TEST(FileKeyring, RejectsNamesThatLeaveTheDirectory) {
  TempDir tmp;
  auto keyring = fileKeyring(tmp.path() / "keys");
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_EQ(keyring->set(name, "account", "s").error().text(), fmt::format("invalid keyring name \"{}\"", name));
    EXPECT_EQ(keyring->get("service", name).error().text(), fmt::format("invalid keyring name \"{}\"", name));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "keys"));
}

// An in-memory provider that can stop answering.
class FakeProvider final : public Keyring {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    if (!answering) return std::unexpected(core::Error("secret service unavailable: no bus", &kKeyringUnavailable));
    if (failing) return core::fail("collection is locked");
    auto it = secrets.find(std::string(service) + "/" + std::string(account));
    if (it == secrets.end()) return std::unexpected(core::Error("secret not found", &kSecretNotFound));
    return it->second;
  }
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (!answering) return std::unexpected(core::Error("secret service unavailable: no bus", &kKeyringUnavailable));
    if (failing) return core::fail("collection is locked");
    secrets[std::string(service) + "/" + std::string(account)] = secret;
    return {};
  }
  bool answering = true;
  bool failing = false;
  std::map<std::string, std::string> secrets;
};

struct FallbackFixture {
  TempDir tmp;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<Keyring> keyring = fallbackKeyring(provider, tmp.path());
  fs::path keyFile() const { return tmp.path() / "S.A.key"; }
};

TEST(FallbackKeyring, UsesTheProviderWhenItAnswers) {
  FallbackFixture f;
  EXPECT_TRUE(f.keyring->get("S", "A").error().is(kSecretNotFound));
  ASSERT_TRUE(f.keyring->set("S", "A", "secret"));
  EXPECT_EQ(f.provider->secrets.at("S/A"), "secret");
  EXPECT_EQ(f.keyring->get("S", "A").value(), "secret");
  EXPECT_FALSE(fs::exists(f.keyFile()));
}

TEST(FallbackKeyring, KeyFileWhenNoProviderAnswersStaysInUseAfterwards) {
  FallbackFixture f;
  f.provider->answering = false;
  EXPECT_TRUE(f.keyring->get("S", "A").error().is(kSecretNotFound));
  ASSERT_TRUE(f.keyring->set("S", "A", "file secret"));
  EXPECT_TRUE(fs::exists(f.keyFile()));

  f.provider->answering = true;
  EXPECT_EQ(f.keyring->get("S", "A").value(), "file secret");
  ASSERT_TRUE(f.keyring->set("S", "A", "replaced"));
  EXPECT_EQ(f.keyring->get("S", "A").value(), "replaced");
  EXPECT_TRUE(f.provider->secrets.empty());
}

TEST(FallbackKeyring, SecretHeldByASilentProviderIsNeverReplaced) {
  FallbackFixture f;
  ASSERT_TRUE(f.keyring->set("S", "A", "in provider"));
  f.provider->answering = false;
  auto read = f.keyring->get("S", "A");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is(kSecretNotFound));
  EXPECT_EQ(read.error().text(),
            "the secret service holds this secret but does not answer: secret service unavailable: no bus");
  EXPECT_FALSE(f.keyring->set("S", "A", "new"));
  EXPECT_FALSE(fs::exists(f.keyFile()));

  f.provider->answering = true;
  EXPECT_EQ(f.keyring->get("S", "A").value(), "in provider");
}

TEST(FallbackKeyring, ProviderFailuresArePassedOn) {
  FallbackFixture f;
  f.provider->failing = true;
  auto read = f.keyring->get("S", "A");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "collection is locked");
  EXPECT_FALSE(read.error().is(kSecretNotFound));
  EXPECT_EQ(f.keyring->set("S", "A", "x").error().text(), "collection is locked");
  EXPECT_FALSE(fs::exists(f.keyFile()));
}

}  // namespace
}  // namespace veltrano::platform
