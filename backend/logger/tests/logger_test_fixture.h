#pragma once
// Test support: a log directory of the test's own under the temporary directory, removed after it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace veltrano::logger {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("veltrano-logger-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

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
  // Takes the name log.bin from the open log file. Removing it does so on Linux, but Windows keeps a
  // removed file's name until its last handle is closed; renaming works on both.
  void moveLogAway() { std::filesystem::rename(dir_ / "log.bin", dir_ / "log.moved.bin"); }
  static void makeFile(const std::filesystem::path& p, std::uintmax_t size, char fill) {
    std::ofstream(p) << fill;
    std::filesystem::resize_file(p, size);
  }

  std::filesystem::path dir_;
};

}  // namespace veltrano::logger
