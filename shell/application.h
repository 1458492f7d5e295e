#pragma once
// What a shell and the application it runs know of each other: the application's lifecycle hooks,
// and the running shell as the application sees it (events, window, screens).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::shell {

struct Screen {
  int width = 0;  // logical size
  int height = 0;
  bool primary = false;
};

// The running shell. Every operation may be called from any thread and returns at once: window
// operations are carried out on the shell's own thread afterwards.
class Host {
 public:
  virtual ~Host() = default;
  virtual void emitEvent(const std::string& name, const nlohmann::json& args) = 0;
  virtual void setWindowSize(int width, int height) = 0;
  virtual void setWindowPosition(int x, int y) = 0;
  virtual core::Result<std::vector<Screen>> screens() = 0;
  virtual void unminimiseWindow() = 0;
  virtual void showWindow() = 0;
  virtual void setAlwaysOnTop(bool onTop) = 0;
};

// The hooks a shell calls: startup before the page loads, domReady once it has loaded,
// beforeClose when the user closes the window (true keeps it open), shutdown once at the end,
// secondInstance when the executable is launched again while this instance runs.
// startup, domReady and secondInstance must return at once.
class Application {
 public:
  virtual ~Application() = default;
  virtual void startup(Host& host) = 0;
  virtual void domReady() = 0;
  virtual bool beforeClose() = 0;
  virtual void shutdown() = 0;
  virtual void secondInstance() = 0;
};

}  // namespace veltrano::shell
