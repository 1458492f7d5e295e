// Time sources of the engine. Tests drive a device with a manual clock.
#pragma once

#include <chrono>
#include <memory>

namespace veltrano::engine {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;   // timers and ages
  virtual WallTime wall() const = 0;    // handshake timestamps, last-handshake time
};

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace veltrano::engine
