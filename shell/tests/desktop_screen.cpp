/*
 * Implements the fixture for the desktop window tests. SetUp makes a private home holding an empty
 * launcher record and starts an Xvfb screen. launch then starts the page host on that screen,
 * optionally through setpriv as user 65534. The other methods wait on the host's output, its error
 * output or the record, or find and click the sign-in button. Each wait polls until a deadline and
 * then gives up: pageCalled and logged return false, waitForRecordedLines just returns, and
 * settledGoogleButton returns the origin point.
 */
#include "desktop_screen.h"

#include <gdk/gdk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrano::shell::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::TestProgram;
using app::testing::XvfbScreen;

// Where "Continue with Google" is: the first white band of the screen at least 150 pixels wide
// (the button's edge above its text; nothing else on the sign-in screen is that wide and white).
std::optional<Point> googleButton(GdkWindow* screen, int width, int height) {
  // One capture of the whole root window; if it cannot be read, no button is reported.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, width, height);
  if (!shot) return std::nullopt;
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  std::optional<int> top, bottom, centre;
  // The scan stops at the first row after the band, so only the topmost wide white band counts.
  for (int row = 0; row < height && !(top && bottom); ++row) {
    int run = 0, longest = 0, end = 0;
    for (int col = 0; col < width; ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      // A pixel is white when each of its first three channels is at least 245; any other pixel
      // resets the run to zero.
      run = p[0] >= 245 && p[1] >= 245 && p[2] >= 245 ? run + 1 : 0;
      // end is the column where the longest run so far ends, so end - longest / 2 is about its
      // middle. For example, a run of 200 ending at column 300 gives centre 200.
      if (run > longest) longest = run, end = col;
    }
    // The horizontal centre is taken from the band's first row only.
    if (longest >= 150 && !top) top = row, centre = end - longest / 2;
    if (longest < 150 && top) bottom = row;
  }
  g_object_unref(shot);
  // A band that reaches the last row never gets a bottom, so it is reported as not found.
  if (!top || !bottom) return std::nullopt;
  return Point{*centre, (*top + *bottom) / 2};
}

}  // namespace

void DesktopScreenTest::SetUp() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (unprivileged() && ::getuid() != 0) GTEST_SKIP() << "only root can start the window as another user";
  root_ = fs::temp_directory_path() / ("veltrano-page-host-" + std::to_string(getpid()));
  // Removing first clears anything left by an earlier run that had the same process id.
  fs::remove_all(root_);
  fs::create_directories(root_);
  // The user's own home, runtime directory and the launcher's record.
  home_ = root_ / "home";
  fs::create_directory(home_);
  ::chmod(home_.c_str(), 0700);
  opened_ = home_ / "opened";
  { std::ofstream touch(opened_); }
  if (unprivileged()) {
    // The host runs as this user, so it must own its home and the record in order to write to
    // them.
    ASSERT_EQ(::chown(home_.c_str(), kUnprivileged, kUnprivileged), 0);
    ASSERT_EQ(::chown(opened_.c_str(), kUnprivileged, kUnprivileged), 0);
  }
  xvfb_ = std::make_unique<XvfbScreen>("1280x800x24", root_ / "xvfb.stderr");
  display_ = xvfb_->display();
  ASSERT_TRUE(xvfb_->ready()) << "Xvfb did not start";
}

void DesktopScreenTest::TearDown() {
  host_.reset();
  xvfb_.reset();
  fs::remove_all(root_);
}

void DesktopScreenTest::launch(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                               const std::vector<std::string>& prefix) {
  const char* path = std::getenv("PATH");
  // PATH puts the test doubles directory first, so xdg-open resolves to the recording double;
  // without a PATH in this process, /usr/bin:/bin follows it instead.
  std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=" + display_, "HOME=" + home_.string(),
      "XDG_RUNTIME_DIR=" + home_.string(), "XDG_CACHE_HOME=" + (home_ / "cache").string(),
      "XDG_DATA_HOME=" + (home_ / "data").string(),
      std::string("PATH=") + VELTRANO_SHELL_TEST_DOUBLES + ":" + (path ? path : "/usr/bin:/bin"),
      "VELTRANO_TEST_OPENED=" + opened_.string(), "LSAN_OPTIONS=suppressions=" VELTRANO_LSAN_DESKTOP};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // argv is built in this order: the prefix words, then setpriv with its user options, then the
  // host and its arguments.
  std::vector<std::string> argv = prefix;
  if (unprivileged()) {
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnprivileged),
                             "--regid=" + std::to_string(kUnprivileged), "--clear-groups"});
  }
  argv.push_back(VELTRANO_DESKTOP_PAGE_HOST);
  argv.insert(argv.end(), args.begin(), args.end());
  host_ = std::make_unique<TestProgram>(argv, env, root_ / "host.stderr");
  ASSERT_TRUE(host_->started());
}

bool DesktopScreenTest::pageCalled(const std::string& line, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  // Each round passes readLine the time left. When no line comes, the loop ends and the line
  // counts as not seen. Lines read before a match are consumed, so a later call continues after
  // it.
  while (auto next = host_->readLine(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
    if (*next == line) return true;
  }
  return false;
}

bool DesktopScreenTest::logged(const std::string& text) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (host_->standardError().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string DesktopScreenTest::recorded() {
  std::ifstream in(opened_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void DesktopScreenTest::waitForRecordedLines(std::size_t lines) {
  // A missing record reads as empty and counts as zero lines.
  auto count = [this] {
    std::string text = recorded();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       count() < lines && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
}

Point DesktopScreenTest::settledGoogleButton(std::optional<Point> movedFrom) {
  // Opens its own GDK connection to the test's display and closes it before returning. If the
  // display cannot be opened, the origin point is returned.
  GdkDisplay* display = gdk_display_open(display_.c_str());
  if (!display) return {};
  GdkWindow* screen = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  std::optional<Point> last, now;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    now = googleButton(screen, gdk_window_get_width(screen), gdk_window_get_height(screen));
    // Two equal captures in a row mean the position has settled. If that position still equals
    // movedFrom, the page has not redrawn yet, so polling goes on.
    if (now && now == last && now != movedFrom) break;
    last = now;
    std::this_thread::sleep_for(300ms);
  }
  gdk_display_close(display);
  return now.value_or(Point{});
}

void DesktopScreenTest::click(Point at) {
  TestProgram xdotool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click", "1"},
                      {"DISPLAY=" + display_}, root_ / "xdotool.stderr");
  ASSERT_EQ(xdotool.wait(), 0) << xdotool.standardError();
}

std::string userName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Unprivileged" : "Root"; }

}  // namespace veltrano::shell::testing
