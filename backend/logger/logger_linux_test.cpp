/*
 * Linux-only logger tests. Several forked processes appending to one log.bin must each leave
 * whole, parseable lines. A symlink at the log directory's place must be refused without changing
 * the mode of the directory it leads to. Run as root, logDirectoryFor must keep the wanted
 * directory only when no other user can change it or its parents, and otherwise fall back to
 * /var/log/veltrano.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/tests/logger_test_fixture.h"

namespace veltrano::logger {
namespace {

namespace fs = std::filesystem;

TEST_F(LoggerTest, SeveralProcessesAppendWholeLines) {
  constexpr int kProcs = 4, kLines = 500;
  std::string payload(300, 'x');
  { auto log = openLogger(); }
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto log = Logger::open(dir_);
      // Error level, since info lines are dropped until the first clear; each message is the
      // one-digit process number followed by 300 x's.
      for (int i = 0; i < kLines; ++i) (*log)->write(Level::error, "Tunnel", std::to_string(p) + payload);
      // _exit ends the child without running the parent's exit handlers or test teardown.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = lines();
  // 4 × 500 = 2000 lines; a write split or merged with another would change the count or break
  // parsing below.
  ASSERT_EQ(all.size(), size_t(kProcs * kLines));
  for (const auto& l : all) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    // substr(1) drops the process digit, leaving exactly the payload.
    EXPECT_EQ(j["message"].get<std::string>().substr(1), payload);
  }
}

TEST_F(LoggerTest, DirectoryLinkIsNotFollowedForItsMode) {
  fs::path victim = dir_.string() + "-victim";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms(0700));
  fs::create_symlink(victim, dir_);
  auto refused = Logger::open(dir_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to create logs directory: ")) << refused.error().text();
  // The victim keeps its 0700, so no chmod went through the link.
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0700));
  fs::remove(dir_);
  fs::remove_all(victim);
}

// A root run takes its log directory from what the user controls only when nobody but root can
// change it.
TEST_F(LoggerTest, RootRunLogsOnlyWhereRootAloneCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> prepare;
    bool trusted;
  };
  const Case cases[] = {
      {"made by root", [](const fs::path&) {}, true},
      {"not made yet", [](const fs::path& base) { fs::remove_all(base); }, true},
      {"owned by a user", [](const fs::path& base) { ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0); }, false},
      {"group-writable parent", [](const fs::path& base) { fs::permissions(base, fs::perms(0775)); }, false},
      {"world-writable parent without sticky bit", [](const fs::path& base) { fs::permissions(base, fs::perms(0777)); }, false},
      {"world-writable parent with sticky bit", [](const fs::path& base) { fs::permissions(base, fs::perms(01777)); }, true},
      {"link to a user's directory",
       [](const fs::path& base) {
         fs::path theirs = base.string() + "-theirs";
         fs::create_directories(theirs / "logs");
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         fs::remove_all(base);
         fs::create_symlink(theirs, base);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = dir_ / "home";
    fs::remove_all(dir_);
    fs::create_directories(base / "logs");
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(base, fs::perms(0755));
    c.prepare(base);
    fs::path wanted = base / "logs";
    // A world-writable parent counts as trusted only with the sticky bit set.
    EXPECT_EQ(logDirectoryFor(wanted), c.trusted ? wanted : fs::path("/var/log/veltrano"));
  }
}

}  // namespace
}  // namespace veltrano::logger
