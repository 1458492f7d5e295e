#include "logger/logger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrano::logger {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veltrano-logger-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Logger> openLogger() {
    auto made = Logger::open(dir_);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return std::move(*made);
  }
  std::vector<std::string> lines() {
    std::ifstream in(dir_ / "log.bin");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static void makeFile(const fs::path& p, std::uintmax_t size, char fill) {
    std::ofstream(p) << fill;
    fs::resize_file(p, size);
  }

  fs::path dir_;
};

TEST_F(LoggerTest, LineShapeHasBothTimesInOrder) {
  std::string line = formatLine(Level::warn, "VPN", "DNS \"fallback\"\nused");
  std::regex shape(
      R"re(^\{"level":"warn","source":"VPN","time":"([0-9T:+-]{19}(Z|[+-][0-9]{2}:[0-9]{2}))","time":"\1","message":"DNS \\"fallback\\"\\nused"\}$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(formatLine(Level::error, "Tunnel", "").find("message"), std::string::npos);
}

TEST_F(LoggerTest, InfoDroppedUntilClearThenWritten) {
  auto log = openLogger();
  log->write(Level::info, "Tunnel", "dropped");
  log->write(Level::warn, "VPN", "kept warn");
  log->write(Level::error, "Tunnel", "kept error");
  auto before = lines();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(before[0])["message"], "kept warn");
  EXPECT_EQ(nlohmann::json::parse(before[1])["source"], "Tunnel");

  ASSERT_TRUE(log->clearLogs().has_value());
  EXPECT_EQ(log->getLogs().value(), "");
  log->write(Level::info, "GUI", "now visible");
  auto after = lines();
  ASSERT_EQ(after.size(), 1u);
  auto j = nlohmann::json::parse(after[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["source"], "GUI");
  EXPECT_EQ(log->getLogs().value(), after[0] + "\n");
}

TEST_F(LoggerTest, RotatesOnlyAboveFiftyMiB) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{52428800, false}, {52428801, true}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    makeFile(dir_ / "log.bin", c.size, 'n');
    makeFile(dir_ / "log.old.bin", 10, 'o');
    auto log = openLogger();
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(dir_ / "log.old.bin"), c.size);
      EXPECT_EQ(fs::file_size(dir_ / "log.bin"), 0u);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / "log.old.bin"), 10u);
      EXPECT_EQ(fs::file_size(dir_ / "log.bin"), c.size);
    }
  }
}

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
      for (int i = 0; i < kLines; ++i) (*log)->write(Level::error, "Tunnel", std::to_string(p) + payload);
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
  ASSERT_EQ(all.size(), size_t(kProcs * kLines));
  for (const auto& l : all) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    EXPECT_EQ(j["message"].get<std::string>().substr(1), payload);
  }
}

TEST_F(LoggerTest, ReadAndClearFailuresAreWrapped) {
  auto log = openLogger();
  fs::remove_all(dir_);
  EXPECT_TRUE(log->getLogs().error().text().starts_with("failed to read logs: "));
  fs::create_directories(dir_ / "log.bin");  // a directory where the file should be
  EXPECT_TRUE(log->clearLogs().error().text().starts_with("failed to clear logs: "));
}

TEST_F(LoggerTest, LinesAfterAFailedClearAreKept) {
  auto log = openLogger();
  fs::remove(dir_ / "log.bin");
  fs::create_directory(dir_ / "log.bin");
  ASSERT_FALSE(log->clearLogs());
  log->write(Level::error, "VPN", "lost while the file cannot be had");
  fs::remove(dir_ / "log.bin");
  log->write(Level::error, "VPN", "kept");
  auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(all[0])["message"], "kept");
}

// Something other than the log's own file in the place of log.bin: the log must neither write to
// it, cut it, change its mode nor show its content, and must not hang on it.
TEST_F(LoggerTest, PlantedFilesAreRefused) {
  fs::path victim = dir_.string() + "-victim";
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> plant;
  };
  const Case cases[] = {
      {"symlink", [&](const fs::path& log) { fs::create_symlink(victim, log); }},
      {"hard link", [&](const fs::path& log) { fs::create_hard_link(victim, log); }},
      {"fifo", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }},
      {"foreign file",
       [](const fs::path& log) {
         std::ofstream(log) << "theirs\n";
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "foreign file" && ::geteuid() != 0) continue;  // needs chown
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(victim, std::ios::trunc) << "victim\n";
    fs::permissions(victim, fs::perms(0600));
    auto check = [&] {
      std::ifstream in(victim);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "victim\n");
      EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    };

    c.plant(dir_ / "log.bin");
    auto refused = Logger::open(dir_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("failed to open log file: ")) << refused.error().text();
    check();

    // Planted while the log is open: clearing and reading refuse it too.
    fs::remove(dir_ / "log.bin");
    auto log = openLogger();
    fs::remove(dir_ / "log.bin");
    c.plant(dir_ / "log.bin");
    EXPECT_TRUE(log->clearLogs().error().text().starts_with("failed to clear logs: "));
    EXPECT_TRUE(log->getLogs().error().text().starts_with("failed to read logs: "));
    log->write(Level::error, "VPN", "not for the victim");
    check();
  }
  fs::remove(victim);
}

TEST_F(LoggerTest, DirectoryLinkIsNotFollowedForItsMode) {
  fs::path victim = dir_.string() + "-victim";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms(0700));
  fs::create_symlink(victim, dir_);
  auto refused = Logger::open(dir_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to create logs directory: ")) << refused.error().text();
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
    EXPECT_EQ(logDirectoryFor(wanted), c.trusted ? wanted : fs::path("/var/log/veltrano"));
  }
}

}  // namespace
}  // namespace veltrano::logger
