#include "logger/logger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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

}  // namespace
}  // namespace veltrano::logger
