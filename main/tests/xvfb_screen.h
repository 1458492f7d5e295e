#pragma once
// Test support: an Xvfb screen of the test's own, for the desktop window's tests. It takes the
// first free display number from a per-process start, so tests running side by side do not meet.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_program.h"

namespace veltrano::app::testing {

class XvfbScreen {
 public:
  // `geometry` as Xvfb takes it ("1920x1080x24"); the server's standard error goes to `stderrFile`.
  XvfbScreen(const std::string& geometry, const std::filesystem::path& stderrFile)
      : display_(freeDisplay()),
        server_({"/usr/bin/Xvfb", display_, "-screen", "0", geometry, "-nolisten", "tcp"}, {}, stderrFile) {}
  XvfbScreen(const XvfbScreen&) = delete;
  XvfbScreen& operator=(const XvfbScreen&) = delete;
  ~XvfbScreen() {
    server_.signal(SIGTERM);
    server_.wait();
  }

  // ":N", for DISPLAY and the X tools' -display.
  const std::string& display() const { return display_; }

  // True once the server's socket is there, within `within`.
  bool ready(std::chrono::seconds within = std::chrono::seconds(20)) const {
    std::filesystem::path socket = "/tmp/.X11-unix/X" + display_.substr(1);
    for (auto deadline = std::chrono::steady_clock::now() + within; !std::filesystem::exists(socket);) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static std::string freeDisplay() {
    for (int n = 100 + ::getpid() % 800;; ++n) {
      if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) return ":" + std::to_string(n);
    }
  }

  std::string display_;
  TestProgram server_;
};

}  // namespace veltrano::app::testing
