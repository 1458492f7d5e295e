// What ends tun2socks: SIGINT or SIGTERM on Linux (a signalfd in the loop), the console control
// events on Windows (Ctrl+C, Ctrl+Break, the console closing, log-off, shutdown). Either way the
// open connections are reset and the program exits 0 (stop_signals_linux.cpp,
// stop_signals_win32.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tun2socks/event_loop.h"

namespace veltrano::tun2socks {

class StopSignals final : public EventHandler {
 public:
  // From here on the signals no longer end the process: they wake the loop and set requested().
  static std::expected<std::unique_ptr<StopSignals>, std::string> start(EventLoop& loop);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() const { return requested_; }
  void on_event(std::uint32_t events) override;

 private:
  StopSignals(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}

  EventLoop& loop_;
  int fd_;  // Linux: the signalfd
  bool requested_ = false;
};

}  // namespace veltrano::tun2socks
