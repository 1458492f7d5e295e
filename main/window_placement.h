#pragma once
// Where the window goes: the bottom-right corner of the primary screen.

#include <optional>
#include <vector>

#include "application.h"

namespace veltrano::app {

inline constexpr int kWindowWidth = 390;
inline constexpr int kWindowHeight = 700;

struct Placement {
  int x = 0;
  int y = 0;
  int screenWidth = 0;
  int screenHeight = 0;
};

// The first screen marked primary (else the first screen) decides; none when the list is empty.
// x = W - 398 and y = H - 756, each at least 8 when it would be negative.
std::optional<Placement> bottomRightPlacement(const std::vector<shell::Screen>& screens);

}  // namespace veltrano::app
