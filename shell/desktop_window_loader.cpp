// The desktop window lives in a module of its own, loaded when a window is to be shown: GTK,
// WebKitGTK and everything they bring (ICU, speech, media) are mapped only in desktop mode, never
// by the browser shell or the headless run modes. The module sits in lib/veltrano/ beside the
// executable's bin/ (the build tree and an installed tree alike). It is handed the page's files;
// the bridge and the core it takes from the executable, which exports them.
#include <dlfcn.h>

#include <filesystem>

#include "desktop_shell.h"
#include "embedded_assets.h"

namespace veltrano::shell {

namespace {

namespace fs = std::filesystem;

using RunWindow = void (*)(Bridge&, Application&, const WindowOptions&, AssetLookup, core::Result<DesktopRun>&);

core::Result<fs::path> moduleFile() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::failf("cannot find the executable: {}", ec.message());
  return executable.parent_path().parent_path() / "lib" / "veltrano" / "libveltrano-desktop-window.so";
}

}  // namespace

core::Result<DesktopRun> runDesktopShell(Bridge& bridge, Application& app, const WindowOptions& options) {
  auto file = moduleFile();
  if (!file) return std::unexpected(file.error());
  // Never closed: GLib and GTK cannot be unloaded from a process.
  void* module = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return core::failf("cannot load the desktop window: {}", ::dlerror());
  auto run = reinterpret_cast<RunWindow>(::dlsym(module, "veltrano_desktop_window_run"));
  if (!run) return core::failf("cannot load the desktop window: {}", ::dlerror());
  core::Result<DesktopRun> ran = core::fail("the desktop window did not run");
  run(bridge, app, options, &findAsset, ran);
  return ran;
}

}  // namespace veltrano::shell
