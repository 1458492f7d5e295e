// The store on Linux: its files' modes, the data directory, the Secret Service's locked state, a
// killed writer, and planted links.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/tests/fake_keyring.h"
#include "storage.h"
#include "storage/tests/storage_fixture.h"

extern char** environ;

namespace veltrano::storage {
namespace {

TEST_F(StorageTest, DirectoryComesFromTheEnvironmentOrTheDataDirectory) {
  struct Case {
    const char* dbPath;  // nullptr: unset
    fs::path expected;
  };
  const Case cases[] = {
      {"nested/a/b", "nested/a/b"},
      {"", "xdg/veltrano/core/data/database"},
      {nullptr, "xdg/veltrano/core/data/database"},
  };
  for (const auto& c : cases) {
    if (c.dbPath == nullptr) {
      ::unsetenv("VELTRANO_DB_PATH");
    } else {
      ::setenv("VELTRANO_DB_PATH", c.dbPath[0] == '\0' ? "" : (root_ / c.dbPath).c_str(), 1);
    }
    fs::remove_all(root_ / "nested");
    fs::remove_all(root_ / "xdg");
    fs::path dir = root_ / c.expected;
    open();
    ASSERT_TRUE(SaveBoltString("k", "v"));
    ASSERT_TRUE(CloseBolt());
    EXPECT_TRUE(fs::exists(dir / "CURRENT")) << dir;
    EXPECT_FALSE(fs::exists(dir / "LOG")) << "the engine keeps no log of its own";
    // Every directory the store made is private; the temporary root it was given is not touched.
    for (fs::path p = dir; p != root_; p = p.parent_path()) {
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
  }
}

TEST_F(StorageTest, EngineFilesAreTheUsersAlone) {
  fs::create_directories(dbDir_);
  fs::permissions(dbDir_, fs::perms(0755));  // a directory others may enter
  open();
  ASSERT_TRUE(SaveBoltString("small", "v"));
  ASSERT_TRUE(SaveBoltString("large", std::string(5000, 'x')));
  ASSERT_TRUE(CloseBolt());
  open();  // recovery moves the values into table and blob files
  ASSERT_TRUE(CloseBolt());
  std::set<std::string> kinds;
  for (const auto& e : fs::directory_iterator(dbDir_)) {
    if (!e.is_regular_file()) continue;
    kinds.insert(e.path().extension().string());
    EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
  }
  EXPECT_TRUE(kinds.contains(".sst") && kinds.contains(".blob") && kinds.contains(".log"));
}

TEST_F(StorageTest, LockedSecretServiceNeverLosesTheKey) {
  auto provider = std::make_shared<platform::FakeSecretProvider>();
  setKeyring(platform::fallbackKeyring(provider, root_ / "keys"));
  open();
  ASSERT_TRUE(SaveBoltString("k", "v"));
  std::string key = provider->stored(kService, kAccount);
  ASSERT_EQ(key.size(), 44u);

  // Locked, the Secret Service answers "no such secret" without an error.
  provider->setMode(platform::FakeSecretProvider::Mode::locked);
  auto write = SaveBoltString("k2", "v2");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().text().starts_with(
      "failed to read AES key from keyring: the secret service holds this secret but does not return it"))
      << write.error().text();
  EXPECT_TRUE(LoadBoltString("k").error().text().starts_with("failed to read AES key from keyring: "));
  EXPECT_FALSE(fs::exists(root_ / "keys" / fmt::format("{}.{}.key", kService, kAccount)));

  provider->setMode(platform::FakeSecretProvider::Mode::answering);
  EXPECT_EQ(provider->stored(kService, kAccount), key);
  EXPECT_EQ(LoadBoltString("k").value(), "v");
  ASSERT_TRUE(SaveBoltString("k2", "v2"));
  EXPECT_EQ(LoadBoltString("k2").value(), "v2");
}

// A writer killed with SIGKILL loses nothing it had acknowledged.
TEST_F(StorageTest, AcknowledgedWritesSurviveAKilledWriter) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string keys = (root_ / "keys").string();
  char* argv[] = {const_cast<char*>(STORAGE_CRASH_WRITER), keys.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, STORAGE_CRASH_WRITER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  constexpr long kBeforeKill = 3000;
  std::string acks;
  long acknowledged = -1;
  char buf[4096];
  bool killed = false;
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acks.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = acks.find('\n')) != std::string::npos; acks.erase(0, nl + 1)) {
      long i = std::stol(acks.substr(0, nl));
      ASSERT_EQ(i, acknowledged + 1);
      acknowledged = i;
    }
    if (!killed && acknowledged >= kBeforeKill) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself, status " << status;
  ASSERT_GE(acknowledged, kBeforeKill);

  expectAcknowledgedWritesKept(acknowledged);
}

// A link planted where the engine makes a file is not followed by the owner-only narrowing: the
// file it leads to keeps its mode, and the store does not open over it.
TEST_F(StorageTest, PlantedLinkIsNeverFollowed) {
  fs::create_directories(dbDir_);
  fs::path target = root_ / "theirs";
  std::ofstream(target) << "not the store's";
  fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
  fs::create_symlink(target, dbDir_ / "LOCK");
  auto opened = InitBoltStorage();
  EXPECT_FALSE(opened);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dbDir_ / "LOCK")));
}

}  // namespace
}  // namespace veltrano::storage
