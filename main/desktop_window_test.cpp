// The desktop window of the real executable on an Xvfb screen of 1920 x 1080 with the real front
// end: size, decoration, placement, the page rendered through the bridge, the single-instance lock.
// VELTRANO_SCREENSHOT_DIR keeps a screenshot of the window there.
#include <gdk/gdk.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_program.h"
#include "tests/xvfb_screen.h"
#include "platform/command_executor.h"
#include "platform/keyring.h"
#include "storage/storage.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestProgram;
using testing::XvfbScreen;

constexpr const char* kTitle = "Veltrano VPN - Fast and Secure";

// Only the command's output is returned; its exit status is ignored.
std::string run(const std::vector<std::string>& args) {
  return platform::systemCommandExecutor()->run(core::Context::background(), args).output;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    root_ = fs::temp_directory_path() / ("veltrano-window-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The screen is 1920 x 1080 at 24-bit depth; the position checks below assume this size.
    xvfb_ = std::make_unique<XvfbScreen>("1920x1080x24", root_ / "xvfb.stderr");
    display_ = xvfb_->display();
    ASSERT_TRUE(xvfb_->ready()) << "Xvfb did not start";
  }
  void TearDown() override {
    xvfb_.reset();
    fs::remove_all(root_);
  }

  // Every launch uses root_ for its database, data and runtime directories, so a second launch
  // meets the first one's state.
  std::unique_ptr<TestProgram> launch(const std::string& name) {
    return std::make_unique<TestProgram>(
        std::vector<std::string>{VELTRANO_BINARY},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "VELTRANO_SHELL", "DISPLAY=" + display_,
                                 "VELTRANO_DB_PATH=" + (root_ / "db").string(),
                                 "XDG_DATA_HOME=" + (root_ / "xdg").string(), "XDG_RUNTIME_DIR=" + root_.string(),
                                 "LSAN_OPTIONS=suppressions=" VELTRANO_LSAN_DESKTOP},
        root_ / (name + ".stderr"), root_);
  }

  bool logged(TestProgram& child, const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (child.standardError().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the window shows a rendered page (many colours, the same in two captures in a row)
  // and returns the number of colours.
  std::size_t renderedColours(int x, int y, int w, int h) {
    // A separate connection to the Xvfb display captures the given region of the root window, so
    // it sees whatever is drawn there.
    GdkDisplay* display = gdk_display_open(display_.c_str());
    if (!display) return 0;
    GdkWindow* rootWindow = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    std::size_t last = 0, colours = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(rootWindow, x, y, w, h);
      // If a capture fails, the loop stops and the last count (0 at first) is returned.
      if (!shot) break;
      std::set<uint32_t> seen;
      const guchar* pixels = gdk_pixbuf_read_pixels(shot);
      int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          const guchar* p = pixels + row * stride + col * channels;
          // Each pixel is packed as 0xRRGGBB from its first three channels; a fourth channel is
          // ignored.
          seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
      }
      colours = seen.size();
      // Settled means more than 200 colours and the same count as the capture 500 ms earlier.
      // Otherwise polling goes on for up to 60 s and returns the last count.
      bool settled = colours > 200 && colours == last;
      if (settled && std::getenv("VELTRANO_SCREENSHOT_DIR")) {
        fs::path out = fs::path(std::getenv("VELTRANO_SCREENSHOT_DIR")) / "veltrano-desktop-window.png";
        gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr);
      }
      g_object_unref(shot);
      if (settled) break;
      last = colours;
      std::this_thread::sleep_for(500ms);
    }
    gdk_display_close(display);
    return colours;
  }

  fs::path root_;
  std::string display_;
  std::unique_ptr<XvfbScreen> xvfb_;
};

TEST_F(DesktopWindowTest, FixedUndecoratedWindowAtTheBottomRightShowsThePageAndStaysSingle) {
  auto first = launch("first");
  ASSERT_TRUE(logged(*first, "✅ Window positioned at right-bottom (1522, 324) on screen 1920x1080"))
      << first->standardError();

  // xwininfo finds the window by its title; its absolute corner must match the logged position.
  std::string info = run({"xwininfo", "-display", display_, "-name", kTitle});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Absolute upper-left X:\s+(\d+)\s+Absolute upper-left Y:\s+(\d+))")))
      << info;
  EXPECT_EQ(m[1], "1522");
  EXPECT_EQ(m[2], "324");
  EXPECT_NE(info.find("Width: 390"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 700"), std::string::npos) << info;
  std::string hints = run({"xprop", "-display", display_, "-name", kTitle, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"});
  // Equal minimum and maximum sizes of 390 x 700 keep the window from being resized.
  EXPECT_NE(hints.find("program specified minimum size: 390 by 700"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 390 by 700"), std::string::npos) << hints;
  // Motif hints: flags, functions, decorations (0: none).
  EXPECT_TRUE(std::regex_search(hints, std::regex(R"(_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0)"))) << hints;

  EXPECT_GT(renderedColours(1522, 324, 390, 700), 200u) << "the page did not render";

  // The second launch must exit with 0 while the first logs that it came to the front. The window
  // tree must then hold the title exactly once.
  auto second = launch("second");
  EXPECT_EQ(second->wait(), 0) << second->standardError();
  EXPECT_TRUE(logged(*first, "✅ Window brought to front")) << first->standardError();
  std::string tree = run({"xwininfo", "-display", display_, "-root", "-tree"});
  std::size_t windows = 0;
  // Counts each occurrence of the title in the tree text.
  for (std::size_t at = tree.find(kTitle); at != std::string::npos; at = tree.find(kTitle, at + 1)) ++windows;
  EXPECT_EQ(windows, 1u) << tree;

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->standardError();
  EXPECT_NE(first->standardError().find("✅ Application shutdown complete"), std::string::npos);

  // The page chose its API host through the bridge and stored it before showing sign-in.
  ::setenv("VELTRANO_DB_PATH", (root_ / "db").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  storage::setKeyring(platform::fileKeyring(root_ / "xdg" / "veltrano"));
  ASSERT_TRUE(storage::InitBoltStorage());
  auto environment = storage::LoadBoltString("active_environment");
  EXPECT_TRUE(environment) << environment.error().text();
  (void)storage::CloseBolt();
  storage::setKeyring(nullptr);
}

}  // namespace
}  // namespace veltrano::app
