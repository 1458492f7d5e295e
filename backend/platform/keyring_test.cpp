/*
 * Tests the Linux file and fallback keyrings in a temporary directory. The FileKeyring tests check
 * file and directory modes, replacement without leftover temporary files, and name checks. They
 * also check that each kind of unsafe file at a key's place fails with an error other than
 * kSecretNotFound. The FallbackKeyring tests switch a FakeSecretProvider between answering,
 * silent, locked and failing modes. They check where a secret lands, and that a secret the
 * provider holds is never reported missing or replaced.
 */
#include "keyring.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/fake_keyring.h"
#include "platform/tests/temp_dir.h"

namespace veltrano::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileKeyring, StoresPrivateFilesAndReplacesThem) {
  TempDir tmp{"veltrano-keyring"};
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
  // Only the owner may read and write the key file, and both the directory and its newly made
  // parent are 0700.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file.parent_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the two key files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

TEST(FileKeyring, UnreadableFileIsNotAMissingSecret) {
  TempDir tmp{"veltrano-keyring"};
  auto keyring = fileKeyring(tmp.path());
  // A directory at the key file's place cannot be read as a secret. The error must not count as a
  // missing secret, or a caller would store a new one.
  fs::create_directory(tmp.path() / "VeltranoVPN.account.key");
  auto read = keyring->get("VeltranoVPN", "account");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is(kSecretNotFound)) << read.error().text();
}

// What can sit at the place of a key file or marker instead of a private file of this user.
struct Planted {
  const char* name;
  std::function<void(const fs::path&)> plant;
  // Expected text after the "open <path>: " prefix of the failure for this planted file.
  std::string error;  // after "open <path>: "
};

std::vector<Planted> plantedFiles() {
  auto write = [](const fs::path& p, const std::string& text, fs::perms mode) {
    std::ofstream(p, std::ios::trunc) << text;
    fs::permissions(p, mode);
  };
  // A link at the place to a private file with a usable secret elsewhere in the directory.
  auto linkTo = [=](void (*link)(const fs::path&, const fs::path&)) {
    return [=](const fs::path& p) {
      fs::path elsewhere = p.parent_path() / "elsewhere";
      write(elsewhere, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", fs::perms(0600));
      link(elsewhere, p);
    };
  };
  std::vector<Planted> planted = {
      {"symlink", linkTo(fs::create_symlink), "too many levels of symbolic links"},
      {"hard link", linkTo(fs::create_hard_link), "the file has 2 names"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"readable by others", [=](const fs::path& p) { write(p, "secret", fs::perms(0644)); }, "open to group or others (mode 0644)"},
      {"too large", [=](const fs::path& p) { write(p, std::string(5000, 'k'), fs::perms(0600)); }, "larger than 4096 bytes"},
  };
  // Only root can chown a file to another uid, so this case is added only when the test runs as
  // root.
  if (::geteuid() == 0) {
    planted.push_back({"another user's",
                       [=](const fs::path& p) {
                         write(p, "secret", fs::perms(0600));
                         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                       },
                       "owned by uid 65534"});
  }
  return planted;
}

TEST(FileKeyring, OnlyAPrivateFileOfThisUserIsASecret) {
  for (const auto& p : plantedFiles()) {
    SCOPED_TRACE(p.name);
    TempDir tmp{"veltrano-keyring"};
    fs::path file = tmp.path() / "VeltranoVPN.account.key";
    p.plant(file);
    auto read = fileKeyring(tmp.path())->get("VeltranoVPN", "account");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().is(kSecretNotFound));
    // The whole text is compared, so both the path and the reason must match exactly.
    EXPECT_EQ(read.error().text(), fmt::format("open {}: {}", file.string(), p.error));
  }
}

TEST(FileKeyring, RejectsNamesThatLeaveTheDirectory) {
  TempDir tmp{"veltrano-keyring"};
  auto keyring = fileKeyring(tmp.path() / "keys");
  // Each name fails checkName in both the service and the account position. The final check
  // confirms that rejected names create no directory.
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_EQ(keyring->set(name, "account", "s").error().text(), fmt::format("invalid keyring name \"{}\"", name));
    EXPECT_EQ(keyring->get("service", name).error().text(), fmt::format("invalid keyring name \"{}\"", name));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "keys"));
}

struct FallbackFixture {
  TempDir tmp{"veltrano-keyring"};
  std::shared_ptr<FakeSecretProvider> provider = std::make_shared<FakeSecretProvider>();
  // The fixture keeps its own pointer to the provider, so tests can switch its mode and inspect
  // what it stored.
  std::shared_ptr<Keyring> keyring = fallbackKeyring(provider, tmp.path());
  fs::path keyFile() const { return tmp.path() / "S.A.key"; }
};

TEST(FallbackKeyring, UsesTheProviderWhenItAnswers) {
  FallbackFixture f;
  EXPECT_TRUE(f.keyring->get("S", "A").error().is(kSecretNotFound));
  ASSERT_TRUE(f.keyring->set("S", "A", "secret"));
  EXPECT_EQ(f.provider->stored("S", "A"), "secret");
  EXPECT_EQ(f.keyring->get("S", "A").value(), "secret");
  EXPECT_FALSE(fs::exists(f.keyFile()));
}

TEST(FallbackKeyring, KeyFileWhenNoProviderAnswersStaysInUseAfterwards) {
  FallbackFixture f;
  f.provider->setMode(FakeSecretProvider::Mode::silent);
  // A silent provider with no marker reports the secret missing, so a caller may create it, and
  // the store then goes to a key file.
  EXPECT_TRUE(f.keyring->get("S", "A").error().is(kSecretNotFound));
  ASSERT_TRUE(f.keyring->set("S", "A", "file secret"));
  EXPECT_TRUE(fs::exists(f.keyFile()));

  f.provider->setMode(FakeSecretProvider::Mode::answering);
  EXPECT_EQ(f.keyring->get("S", "A").value(), "file secret");
  ASSERT_TRUE(f.keyring->set("S", "A", "replaced"));
  EXPECT_EQ(f.keyring->get("S", "A").value(), "replaced");
  // The replacement went to the key file as well; the provider never received anything.
  EXPECT_TRUE(f.provider->empty());
}

// A provider that does not answer, or whose locked collection answers "no such secret" without an
// error (as libsecret does when the unlock prompt is dismissed), still holds the secret.
TEST(FallbackKeyring, SecretHeldByAProviderThatDoesNotGiveItIsNeverReplaced) {
  struct Case {
    FakeSecretProvider::Mode mode;
    std::string error;  // {} stands for the marker's path
  } cases[] = {
      {FakeSecretProvider::Mode::silent,
       "the secret service holds this secret but does not answer: secret service unavailable: no bus"},
      {FakeSecretProvider::Mode::locked,
       "the secret service holds this secret but does not return it (is its collection locked?); remove {} to give "
       "up the secret"},
  };
  for (const auto& c : cases) {
    FallbackFixture f;
    // This first set, with the provider answering, writes the marker and stores the secret in the
    // provider.
    ASSERT_TRUE(f.keyring->set("S", "A", "in provider"));
    f.provider->setMode(c.mode);
    auto read = f.keyring->get("S", "A");
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().is(kSecretNotFound));
    // fmt::runtime is needed because the pattern is chosen at run time. The silent pattern has no
    // placeholder, so the marker path passed to it goes unused.
    EXPECT_EQ(read.error().text(), fmt::format(fmt::runtime(c.error), (f.tmp.path() / "S.A.provider").string()));
    // set is refused too, so no key file appears and shadows the provider's secret.
    EXPECT_FALSE(f.keyring->set("S", "A", "new"));
    EXPECT_FALSE(fs::exists(f.keyFile()));
    // A secret the provider was never given may well be missing.
    if (c.mode == FakeSecretProvider::Mode::locked) {
      // Account "other" has no marker, so the locked provider's "not found" stands.
      EXPECT_TRUE(f.keyring->get("S", "other").error().is(kSecretNotFound));
    }

    f.provider->setMode(FakeSecretProvider::Mode::answering);
    EXPECT_EQ(f.keyring->get("S", "A").value(), "in provider");
  }
}

TEST(FallbackKeyring, FirstStoreTheProviderRefusesLeavesNoMarker) {
  FallbackFixture f;
  f.provider->setMode(FakeSecretProvider::Mode::locked);
  // The locked fake refuses the store with this text; set passes it on after removing the marker
  // it wrote.
  EXPECT_EQ(f.keyring->set("S", "A", "refused").error().text(), "collection is locked");
  EXPECT_FALSE(fs::exists(f.tmp.path() / "S.A.provider"));
  EXPECT_TRUE(f.keyring->get("S", "A").error().is(kSecretNotFound));

  f.provider->setMode(FakeSecretProvider::Mode::answering);
  ASSERT_TRUE(f.keyring->set("S", "A", "stored"));
  EXPECT_EQ(f.keyring->get("S", "A").value(), "stored");
}

TEST(FallbackKeyring, OnlyAPrivateMarkerOfThisUserCounts) {
  for (const auto& p : plantedFiles()) {
    SCOPED_TRACE(p.name);
    FallbackFixture f;
    fs::path marker = f.tmp.path() / "S.A.provider";
    p.plant(marker);
    // In locked mode the provider answers "not found", so get must reach the marker check and fail
    // on the planted file.
    f.provider->setMode(FakeSecretProvider::Mode::locked);
    auto read = f.keyring->get("S", "A");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), fmt::format("open {}: {}", marker.string(), p.error));
    f.provider->setMode(FakeSecretProvider::Mode::answering);
    // With no key file, set also reaches the marker check and fails before the provider is given
    // anything.
    EXPECT_EQ(f.keyring->set("S", "A", "x").error().text(), fmt::format("open {}: {}", marker.string(), p.error));
    EXPECT_TRUE(f.provider->empty());
  }
}

TEST(FallbackKeyring, ProviderFailuresArePassedOn) {
  FallbackFixture f;
  // The failing mode's error is neither "unavailable" nor "not found", so get and set both return
  // it unchanged and no key file is made.
  f.provider->setMode(FakeSecretProvider::Mode::failing);
  auto read = f.keyring->get("S", "A");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "collection is locked");
  EXPECT_FALSE(read.error().is(kSecretNotFound));
  EXPECT_EQ(f.keyring->set("S", "A", "x").error().text(), "collection is locked");
  EXPECT_FALSE(fs::exists(f.keyFile()));
}

}  // namespace
}  // namespace veltrano::platform
