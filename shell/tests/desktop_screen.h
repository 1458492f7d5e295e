#pragma once
// Test support for the desktop window's tests: an Xvfb screen of their own, the page host
// (tests/desktop_page_host.cpp) shown on it as root or as an unprivileged user, the page's calls
// read from the host's output, and the pointer driven with xdotool at the page's sign-in button,
// which is found in screen captures.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../main/tests/test_program.h"
#include "../../main/tests/xvfb_screen.h"

namespace veltrano::shell::testing {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The parameter: false runs the host as root, true as an unprivileged user.
class DesktopScreenTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr uid_t kUnprivileged = 65534;

  bool unprivileged() const { return GetParam(); }

  void SetUp() override;
  void TearDown() override;

  // Starts the page host with `args`. Its environment replaces what this process has: the launcher
  // found on PATH must be the test double, never the system's. `extraEnv` ("NAME=VALUE") is added to
  // it; `prefix` runs the whole command (as root, before the user is changed).
  void launch(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
              const std::vector<std::string>& prefix = {});

  // Reads the host's output up to the line `line`.
  bool pageCalled(const std::string& line, std::chrono::seconds within = std::chrono::seconds(60));
  // Waits until the host's standard error holds `text`.
  bool logged(const std::string& text);
  // What the launcher double recorded.
  std::string recorded();
  // Waits until the launcher double recorded `lines` lines.
  void waitForRecordedLines(std::size_t lines);

  // The "Continue with Google" button once the page has settled: the same place in two captures in
  // a row, other than `movedFrom` (where it was before the page changed its layout).
  Point settledGoogleButton(std::optional<Point> movedFrom = std::nullopt);
  void click(Point at);

  std::filesystem::path root_, home_, opened_;
  std::string display_;
  std::unique_ptr<app::testing::XvfbScreen> xvfb_;
  std::unique_ptr<app::testing::TestProgram> host_;
};

// "Root" or "Unprivileged", for the instantiations.
std::string userName(const ::testing::TestParamInfo<bool>& info);

}  // namespace veltrano::shell::testing
