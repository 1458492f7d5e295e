#include "system_browser.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/openable_addresses.h"

namespace veltrano::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kAddresses;

// The launcher started is the first xdg-open on PATH: here the test double, which records what it
// was given.
class SystemBrowserLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veltrano-browser-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    opened_ = dir_ / "opened";
    fs::path doubles = VELTRANO_SHELL_TEST_DOUBLES;
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (doubles.string() + ":" + oldPath_).c_str(), 1);
    ::setenv("VELTRANO_TEST_OPENED", opened_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("VELTRANO_TEST_OPENED");
    fs::remove_all(dir_);
  }
  // The lines recorded once `count` have arrived (or what there is after 10 s).
  std::string recorded(std::size_t count) {
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(opened_);
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
      if (std::size_t(std::count(text.begin(), text.end(), '\n')) >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

  fs::path dir_, opened_;
  std::string oldPath_;
};

TEST_F(SystemBrowserLaunchTest, OnlyOpenableAddressesReachTheLauncher) {
  std::string expected;
  for (const auto& c : kAddresses) {
    auto opened = OpenInSystemBrowser(c.address);
    EXPECT_EQ(opened.has_value(), c.openable) << c.address;
    if (!opened) {
      EXPECT_EQ(opened.error().text(), "only https: and mailto: addresses are opened outside the app");
    }
    // One at a time, so the record keeps the order.
    if (c.openable) {
      expected += std::string(c.address) + "\n";
      EXPECT_EQ(recorded(std::size_t(std::count(expected.begin(), expected.end(), '\n'))), expected);
    }
  }
  // A last address, launched after all the refused ones: by the time it is recorded they would be.
  ASSERT_TRUE(OpenInSystemBrowser("https://last.example.test/"));
  expected += "https://last.example.test/\n";
  EXPECT_EQ(recorded(std::size_t(std::count(expected.begin(), expected.end(), '\n'))), expected)
      << "a refused address reached the launcher";
}

}  // namespace
}  // namespace veltrano::shell
