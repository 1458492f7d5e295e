/*
 * Logger tests that hold on every platform. They check the exact shape of a formatted line, the
 * info filter lifted by the first clear, and rotation at the 50 MiB boundary. They also check that
 * read and clear errors are wrapped, that writes recover after a failed clear, and that files
 * planted at log.bin's place are refused both before opening and while the log is open.
 */
#include "logger/logger.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/tests/logger_test_fixture.h"

namespace veltrano::logger {
namespace {

namespace fs = std::filesystem;

TEST_F(LoggerTest, LineShapeHasBothTimesInOrder) {
  std::string line = formatLine(Level::warn, "VPN", "DNS \"fallback\"\nused");
  std::regex shape(
      R"re(^\{"level":"warn","source":"VPN","time":"([0-9T:+-]{19}(Z|[+-][0-9]{2}:[0-9]{2}))","time":"\1","message":"DNS \\"fallback\\"\\nused"\}$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // An empty message leaves out the message key altogether.
  EXPECT_EQ(formatLine(Level::error, "Tunnel", "").find("message"), std::string::npos);
}

TEST_F(LoggerTest, InfoDroppedUntilClearThenWritten) {
  auto log = openLogger();
  log->write(Level::info, "Tunnel", "dropped");
  log->write(Level::warn, "VPN", "kept warn");
  log->write(Level::error, "Tunnel", "kept error");
  auto before = lines();
  // The info line is gone because warnThreshold_ starts set.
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
  // getLogs returns the file's whole content, trailing line feed included.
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
      // The old log.old.bin was removed, the large file renamed over it, and openForAppending
      // created a fresh empty log.bin.
      EXPECT_EQ(fs::file_size(dir_ / "log.bin"), 0u);
    } else {
      EXPECT_EQ(fs::file_size(dir_ / "log.old.bin"), 10u);
      EXPECT_EQ(fs::file_size(dir_ / "log.bin"), c.size);
    }
  }
}

TEST_F(LoggerTest, ReadAndClearFailuresAreWrapped) {
  auto log = openLogger();
  moveLogAway();
  EXPECT_TRUE(log->getLogs().error().text().starts_with("failed to read logs: "));
  // Reopening for the clear meets a directory and is refused.
  fs::create_directory(dir_ / "log.bin");  // a directory where the file should be
  EXPECT_TRUE(log->clearLogs().error().text().starts_with("failed to clear logs: "));
}

TEST_F(LoggerTest, LinesAfterAFailedClearAreKept) {
  auto log = openLogger();
  moveLogAway();
  fs::create_directory(dir_ / "log.bin");
  // The failed clear leaves file_ closed; the next write tries to reopen, meets the directory
  // again and drops its line.
  ASSERT_FALSE(log->clearLogs());
  log->write(Level::error, "VPN", "lost while the file cannot be had");
  fs::remove(dir_ / "log.bin");
  // With the path free again, this write reopens log.bin, creating it, and the line is kept.
  log->write(Level::error, "VPN", "kept");
  auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(all[0])["message"], "kept");
}

// Something other than the log's own file in the place of log.bin: the log must neither write to
// it, cut it, change its mode nor show its content, and must not hang on it. (Wine makes no symbolic
// links, so those are planted on Linux only.)
TEST_F(LoggerTest, PlantedFilesAreRefused) {
  fs::path victim = dir_.string() + "-victim";
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> plant;
  };
  const Case cases[] = {
      {"hard link", [&](const fs::path& log) { fs::create_hard_link(victim, log); }},
      {"directory", [](const fs::path& log) { fs::create_directory(log); }},
#if !defined(_WIN32)
      {"symlink", [&](const fs::path& log) { fs::create_symlink(victim, log); }},
      {"fifo", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }},
      {"foreign file",
       [](const fs::path& log) {
         std::ofstream(log) << "theirs\n";
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         }
       }},
#endif
  };
  for (const auto& c : cases) {
#if !defined(_WIN32)
    // Making a foreign owner needs chown, so this case runs only as root.
    if (std::string_view(c.name) == "foreign file" && ::geteuid() != 0) continue;  // needs chown
#endif
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(victim, std::ios::trunc) << "victim\n";
    fs::permissions(victim, fs::perms(0600));
    // Read back rather than assumed, since the system may not keep 0600 exactly.
    const fs::perms victimMode = fs::status(victim).permissions();  // what the system made of 0600
    auto check = [&] {
      std::ifstream in(victim);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, "victim\n");
      EXPECT_EQ(fs::status(victim).permissions(), victimMode);
    };

    c.plant(dir_ / "log.bin");
    // Each plant must make open fail, leaving the victim's content and mode unchanged.
    auto refused = Logger::open(dir_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("failed to open log file: ")) << refused.error().text();
    check();

    // Planted while the log is open: clearing and reading refuse it too.
    fs::remove(dir_ / "log.bin");
    auto log = openLogger();
    moveLogAway();
    // Planted after the logger opened: clearLogs reopens the path and so meets the plant, as does
    // getLogs.
    c.plant(dir_ / "log.bin");
    EXPECT_TRUE(log->clearLogs().error().text().starts_with("failed to clear logs: "));
    EXPECT_TRUE(log->getLogs().error().text().starts_with("failed to read logs: "));
    // The failed clear closed file_, so this write tries a reopen, which the plant refuses, and
    // the line is dropped.
    log->write(Level::error, "VPN", "not for the victim");
    check();
  }
  fs::remove(victim);
}

}  // namespace
}  // namespace veltrano::logger
