#pragma once
// The desktop shell: a fixed-size undecorated window with a web view that shows the embedded front
// end (scheme "veltrano://app/"). The page reaches the bridge through `window.veltranoShell`, which
// is defined before any page script runs; answers and events go back by script evaluation. Bound
// methods run on worker threads, never on the window's thread.

#include <string>

#include "application.h"
#include "bridge.h"
#include "core/error.h"

namespace veltrano::shell {

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  std::string background;  // CSS colour of the window and the view before the page paints
  // Key of the single-instance lock: one running desktop instance per user and display.
  std::string instanceId;
};

// What runDesktopShell did.
enum class DesktopRun {
  Ran,        // the window was shown until the application quit
  HandedOver  // another instance runs: it was asked to show its window, and this one ends
};

// Loads the window's module (GTK and WebKitGTK are mapped from here on, never before), shows the
// window and runs the application until it quits (the page's Quit, closing the window,
// SIGINT or SIGTERM); then runs the shutdown hook and returns. Binds WindowMinimise and Quit into
// `bridge`.
core::Result<DesktopRun> runDesktopShell(Bridge& bridge, Application& app, const WindowOptions& options);

// The script defined before any page script: window.veltranoShell and the drag handling.
std::string shellScript();

}  // namespace veltrano::shell
