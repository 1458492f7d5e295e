// The desktop window with the real page on an Xvfb screen, its pointer driven by xdotool. The
// page's own sign-in code hands the address the back end gave it to window.open (the back end is
// tests/desktop_page_host.cpp): an https: address reaches the system-browser launcher (the test
// double on PATH records it); a javascript: or file: address does not, and the page learns at
// once. The window runs as root and as an unprivileged user: the page's sandboxed process must
// start for both.
#include <gdk/gdk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../main/tests/test_program.h"
#include "../main/tests/xvfb_screen.h"

namespace veltrano::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::TestProgram;
using app::testing::XvfbScreen;

constexpr uid_t kUnprivileged = 65534;

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class DesktopShellTest : public ::testing::TestWithParam<bool> {
 protected:
  bool unprivileged() const { return GetParam(); }

  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (unprivileged() && ::getuid() != 0) GTEST_SKIP() << "only root can start the window as another user";
    root_ = fs::temp_directory_path() / ("veltrano-page-host-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The user's own home, runtime directory and the launcher's record.
    home_ = root_ / "home";
    fs::create_directory(home_);
    ::chmod(home_.c_str(), 0700);
    opened_ = home_ / "opened";
    { std::ofstream touch(opened_); }
    if (unprivileged()) {
      ASSERT_EQ(::chown(home_.c_str(), kUnprivileged, kUnprivileged), 0);
      ASSERT_EQ(::chown(opened_.c_str(), kUnprivileged, kUnprivileged), 0);
    }
    xvfb_ = std::make_unique<XvfbScreen>("1280x800x24", root_ / "xvfb.stderr");
    display_ = xvfb_->display();
    ASSERT_TRUE(xvfb_->ready()) << "Xvfb did not start";
  }
  void TearDown() override {
    host_.reset();
    xvfb_.reset();
    fs::remove_all(root_);
  }

  // The test's environment replaces what this process has: the launcher found on PATH must be
  // the test double, never the system's.
  void launch(const std::vector<std::string>& addresses) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + display_, "HOME=" + home_.string(),
        "XDG_RUNTIME_DIR=" + home_.string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        std::string("PATH=") + VELTRANO_SHELL_TEST_DOUBLES + ":" + (path ? path : "/usr/bin:/bin"),
        "VELTRANO_TEST_OPENED=" + opened_.string(), "LSAN_OPTIONS=suppressions=" VELTRANO_LSAN_DESKTOP};
    std::vector<std::string> argv;
    if (unprivileged()) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnprivileged), "--regid=" + std::to_string(kUnprivileged),
              "--clear-groups"};
    }
    argv.push_back(VELTRANO_DESKTOP_PAGE_HOST);
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    host_ = std::make_unique<TestProgram>(argv, env, root_ / "host.stderr");
    ASSERT_TRUE(host_->started());
  }

  // Reads the host's output up to the line `line`.
  bool pageCalled(const std::string& line, std::chrono::seconds within = 60s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (auto next = host_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (*next == line) return true;
    }
    return false;
  }

  bool logged(const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (host_->standardError().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string recorded() {
    std::ifstream in(opened_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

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

  // Where "Continue with Google" is: the first white band of the screen at least 150 pixels wide
  // (the button's edge above its text; nothing else on the sign-in screen is that wide and white).
  std::optional<Point> googleButton(GdkWindow* screen, int width, int height) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, width, height);
    if (!shot) return std::nullopt;
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    std::optional<int> top, bottom, centre;
    for (int row = 0; row < height && !(top && bottom); ++row) {
      int run = 0, longest = 0, end = 0;
      for (int col = 0; col < width; ++col) {
        const guchar* p = pixels + row * stride + col * channels;
        run = p[0] >= 245 && p[1] >= 245 && p[2] >= 245 ? run + 1 : 0;
        if (run > longest) longest = run, end = col;
      }
      if (longest >= 150 && !top) top = row, centre = end - longest / 2;
      if (longest < 150 && top) bottom = row;
    }
    g_object_unref(shot);
    if (!top || !bottom) return std::nullopt;
    return Point{*centre, (*top + *bottom) / 2};
  }

  // The button once the page has settled: the same place in two captures in a row, other than
  // `moved` (where it was before the page changed its layout).
  Point settledGoogleButton(std::optional<Point> movedFrom = std::nullopt) {
    GdkDisplay* display = gdk_display_open(display_.c_str());
    if (!display) return {};
    GdkWindow* screen = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    std::optional<Point> last, now;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      now = googleButton(screen, gdk_window_get_width(screen), gdk_window_get_height(screen));
      if (now && now == last && now != movedFrom) break;
      last = now;
      std::this_thread::sleep_for(300ms);
    }
    gdk_display_close(display);
    return now.value_or(Point{});
  }

  void click(Point at) {
    TestProgram xdotool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click", "1"},
                        {"DISPLAY=" + display_}, root_ / "xdotool.stderr");
    ASSERT_EQ(xdotool.wait(), 0) << xdotool.standardError();
  }

  fs::path root_, home_, opened_;
  std::string display_;
  std::unique_ptr<XvfbScreen> xvfb_;
  std::unique_ptr<TestProgram> host_;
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
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       recorded().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(recorded(), https + "\n") << "only the https: address reaches the launcher";
  // Told that the sign-in page opened, the page waits for the result.
  EXPECT_TRUE(pageCalled("call GetOAuthResult")) << host_->standardError();

  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->standardError();
}

INSTANTIATE_TEST_SUITE_P(Users, DesktopShellTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Unprivileged" : "Root"; });

}  // namespace
}  // namespace veltrano::shell
