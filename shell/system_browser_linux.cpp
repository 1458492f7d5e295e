#include <glib.h>

#include <string>

#include "system_browser.h"

namespace veltrano::shell {

namespace {

core::Status launchWithXdgOpen(std::string_view address) {
  std::string text(address);
  char program[] = "xdg-open";
  char* argv[] = {program, text.data(), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the launcher through an intermediate child that
  // exits at once, so nothing is left to wait for.
  auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string reason = error->message;
    g_error_free(error);
    return core::fail("xdg-open could not be started: " + reason);
  }
  return {};
}

}  // namespace

core::Status OpenInSystemBrowser(std::string_view address) { return OpenExternally(address, &launchWithXdgOpen); }

}  // namespace veltrano::shell
