// The desktop shell on Windows: the browser shell's server on loopback (the same bridge and
// admission checks) with its page in an Edge app window, else in the default browser. One
// instance per user and session: a later launch opens the window again. Closing the window ends
// the application, as closing the Linux window does; the page's Quit and the session's end (log-off,
// shutdown) end it too, and the window with it.
#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

#include "browser_shell.h"
#include "core/process_log.h"
#include "desktop_shell.h"
#include "edge_window_win32.h"
#include "platform/paths.h"
#include "single_instance.h"

namespace veltrano::shell {

namespace {

namespace fs = std::filesystem;

class EdgeWindows {
 public:
  EdgeWindows(const WindowOptions& options, core::Context closed) : options_(options), closed_(std::move(closed)) {}

  ~EdgeWindows() {
    std::lock_guard lock(mu_);
    // Dropping the jobs ends Edge, which ends the watcher's wait.
    started_.clear();
    if (watcher_.joinable()) watcher_.join();
  }

  // Shows `page`: the first time, and again on a later launch.
  void open(const std::string& page) {
    std::lock_guard lock(mu_);
    if (page.empty()) return;
    auto edge = findEdge(systemEdgeLocations(), [](const fs::path& path) {
      std::error_code ec;
      return fs::is_regular_file(path, ec);
    });
    if (edge) {
      auto started = startEdgeWindow(*edge, edgeAppArguments(page, profileDir(), options_.width, options_.height));
      if (started) return keep(std::move(*started));
      core::plog::warn("Cannot open the Edge window, opening the default browser", {{"error", started.error()}});
    } else {
      core::plog::warn("Microsoft Edge not found, opening the default browser");
    }
    if (auto opened = openInDefaultBrowser(page); !opened) {
      core::plog::error("Cannot open the page", {{"error", opened.error()}});
    }
  }

 private:
  static fs::path profileDir() {
    auto data = platform::dataDirectory();
    return (data ? *data : fs::temp_directory_path()) / "EdgeProfile";
  }

  // The first Edge process is the window's browser process: its end is the window's end. A later
  // one hands its window to it and ends by itself.
  void keep(platform::StartedProcess started) {
    if (started_.empty()) {
      watcher_ = std::thread([process = started.process.get(), closed = closed_] {
        ::WaitForSingleObject(process, INFINITE);
        closed.cancel();
      });
    }
    started_.push_back(std::move(started));
  }

  const WindowOptions options_;
  const core::Context closed_;
  std::mutex mu_;
  std::vector<platform::StartedProcess> started_;  // guarded by mu_
  std::thread watcher_;                            // guarded by mu_
};

}  // namespace

core::Result<DesktopRun> runDesktopShell(Bridge& bridge, Application& app, const WindowOptions& options) {
  auto closed = core::Context::withCancel(core::Context::background());
  EdgeWindows windows(options, closed);
  std::mutex pageMu;
  std::string page;  // guarded by pageMu; empty until the server listens
  auto currentPage = [&] {
    std::lock_guard lock(pageMu);
    return page;
  };
  auto instance = SingleInstance::acquire(options.instanceId, {}, [&] {
    app.secondInstance();
    windows.open(currentPage());
  });
  if (!instance) return std::unexpected(instance.error());
  if (!*instance) return DesktopRun::HandedOver;

  auto ran = runBrowserShell(
      bridge, app, 0,
      [&](const std::string& address) {
        {
          std::lock_guard lock(pageMu);
          page = address;
        }
        windows.open(address);
      },
      closed);
  // Later launches are not heard once the application has ended.
  instance->reset();
  if (!ran) return std::unexpected(ran.error());
  return DesktopRun::Ran;
}

}  // namespace veltrano::shell
