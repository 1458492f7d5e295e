#include "window_placement.h"

#include <algorithm>

namespace veltrano::app {

std::optional<Placement> bottomRightPlacement(const std::vector<shell::Screen>& screens) {
  if (screens.empty()) return std::nullopt;
  auto primary = std::find_if(screens.begin(), screens.end(), [](const shell::Screen& s) { return s.primary; });
  const shell::Screen& screen = primary != screens.end() ? *primary : screens.front();
  // Room for the window plus a margin to the screen's edge and, below it, the task bar.
  int x = screen.width - (kWindowWidth + 8);
  int y = screen.height - (kWindowHeight + 56);
  return Placement{x < 0 ? 8 : x, y < 0 ? 8 : y, screen.width, screen.height};
}

}  // namespace veltrano::app
