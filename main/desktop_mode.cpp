/*
 * Starts the application in desktop mode: the App is built from the desktop service makers, its
 * methods are bound onto a bridge, and both go to one of two shells that VELTRANO_SHELL picks.
 * With "browser", the page is served on the port from VELTRANO_BROWSER_PORT and the address to
 * open is printed and flushed. Otherwise a native window runs. Any shell failure ends the process
 * through a fatal log.
 */
#include "desktop_mode.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app.h"
#include "bound_methods.h"
#include "browser_shell.h"
#include "desktop_shell.h"
#include "core/process_log.h"
#include "desktop_services.h"
#include "platform/console.h"
#include "window_placement.h"

namespace veltrano::app {

namespace {

// An unset or empty variable yields 0. Trailing text or a value outside 0..65535, such as "80x" or
// "70000", is fatal.
int browserPort() {
  const char* value = std::getenv("VELTRANO_BROWSER_PORT");
  if (!value || !*value) return 0;
  char* end = nullptr;
  long port = std::strtol(value, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) {
    core::plog::fatal("Desktop application failed to run", {{"error", "VELTRANO_BROWSER_PORT must be a port number"}});
  }
  return static_cast<int>(port);
}

}  // namespace

int runDesktop() {
  App app(desktopServiceMakers());
  shell::Bridge bridge;
  bindMethods(bridge, app);
  const char* shellKind = std::getenv("VELTRANO_SHELL");
  core::Status ran;
  if (shellKind && std::string(shellKind) == "browser") {
    platform::attachParentConsole();
    ran = shell::runBrowserShell(bridge, app, browserPort(), [](const std::string& address) {
      std::printf("Open %s\n", address.c_str());
      std::fflush(stdout);
    });
  } else {
    shell::WindowOptions window{"Veltrano VPN - Fast and Secure", kWindowWidth, kWindowHeight, "#101B3A",
                                "com.veltrano.vpn.desktop"};
    auto shown = shell::runDesktopShell(bridge, app, window);
    // The window shell's result has a different value type, so only its error is carried over into
    // ran.
    if (!shown) ran = std::unexpected(shown.error());
  }
  if (!ran) core::plog::fatal("Desktop application failed to run", {{"error", ran.error()}});
  return 0;
}

}  // namespace veltrano::app
