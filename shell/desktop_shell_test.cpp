// The desktop window with the real page on an Xvfb screen, its pointer driven by xdotool. The
// page's own sign-in code hands the address the back end gave it to window.open (the back end is
// tests/desktop_page_host.cpp): an https: address reaches the system-browser launcher (the test
// double on PATH records it); a javascript: or file: address does not, and the page learns at
// once. The window runs as root and as an unprivileged user: the page's sandboxed process must
// start for both.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/desktop_screen.h"

namespace veltrano::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Point;

class DesktopShellTest : public testing::DesktopScreenTest {
 protected:
  // The namespaces of the host's web processes: the page's process and its parent's. The
  // sandbox gives the page's process a process and mount namespace of its own.
  std::vector<std::pair<std::string, std::string>> webProcessNamespaces(const char* kind) {
    auto parentOf = [](const std::string& pid) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::istringstream fields(text.substr(text.rfind(')') + 2));
      std::string state, parent;
      fields >> state >> parent;
      return parent;
    };
    std::vector<std::pair<std::string, std::string>> found;
    std::string host = std::to_string(host_->pid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string pid = entry.path().filename();
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != "WebKitWebProces") continue;
      bool ours = false;
      for (std::string up = parentOf(pid); !ours && !up.empty() && up != "0" && up != "1"; up = parentOf(up)) {
        ours = up == host;
      }
      std::error_code ec;
      if (ours) found.emplace_back(fs::read_symlink(entry.path() / "ns" / kind, ec).string(), pid);
    }
    return found;
  }
};

TEST_P(DesktopShellTest, WindowOpenReachesTheSystemBrowserForHttpsOnly) {
  const std::string https = "https://accounts.example.test/o/oauth2/auth?client_id=page-host&state=s1";
  launch({"javascript:alert(document.domain)", "file:///etc/passwd", https});
  ASSERT_TRUE(pageCalled("page loaded")) << host_->standardError();
  std::error_code ec;
  for (const char* kind : {"pid", "mnt"}) {
    auto web = webProcessNamespaces(kind);
    ASSERT_FALSE(web.empty()) << "no web process of the window";
    for (const auto& [ns, pid] : web) {
      EXPECT_NE(ns, fs::read_symlink(fs::path("/proc/self/ns") / kind, ec).string())
          << "web process " << pid << " shares the " << kind << " namespace: no sandbox";
    }
  }

  // The first refusal puts a notice above the buttons, which stays: the button moves once.
  struct Refused {
    const char* scheme;
    bool movesTheButton;
  } refused[] = {{"javascript", true}, {"file", false}};
  Point button = settledGoogleButton();
  for (const auto& r : refused) {
    ASSERT_NE(button, Point{}) << "no sign-in button on the screen";
    click(button);
    ASSERT_TRUE(pageCalled("call StartOAuth")) << host_->standardError();
    EXPECT_TRUE(logged(fmt::format("ERR | Address not opened ({}): only https: and mailto: addresses are opened "
                                   "outside the app",
                                   r.scheme)))
        << host_->standardError();
    // Told at once that nothing opened, the page gives up instead of waiting for the sign-in.
    EXPECT_TRUE(pageCalled("call ClearOAuthResult", 20s)) << r.scheme;
    button = r.movesTheButton ? settledGoogleButton(button) : settledGoogleButton();
  }

  click(button);
  ASSERT_TRUE(pageCalled("call StartOAuth")) << host_->standardError();
  EXPECT_TRUE(logged("DEB | Opened a https address in the system browser")) << host_->standardError();
  waitForRecordedLines(1);
  EXPECT_EQ(recorded(), https + "\n") << "only the https: address reaches the launcher";
  // Told that the sign-in page opened, the page waits for the result.
  EXPECT_TRUE(pageCalled("call GetOAuthResult")) << host_->standardError();

  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->standardError();
}

INSTANTIATE_TEST_SUITE_P(Users, DesktopShellTest, ::testing::Values(false, true), testing::userName);

}  // namespace
}  // namespace veltrano::shell
