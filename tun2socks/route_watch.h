// Changes of the machine's addresses and routes, as the system announces them: a netlink socket on
// Linux, the IP Helper's notices on Windows (route_watch_linux.cpp, route_watch_win32.cpp).
// After a change of network a relay's socket keeps the local address it was opened from, which may
// no longer exist or lead to the server: its connection would wait on the kernel's retries for many
// minutes. The tunnel looks again at the way out on every announcement.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "tun2socks/event_loop.h"

namespace veltrano::tun2socks {

class RouteWatch final : public EventHandler {
 public:
  // Calls `changed` once per batch of announcements, on the loop's thread.
  static std::expected<std::unique_ptr<RouteWatch>, std::string> start(EventLoop& loop, std::function<void()> changed);
  ~RouteWatch() override;
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  void on_event(std::uint32_t events) override;

 private:
  struct State;
  RouteWatch(EventLoop& loop, std::function<void()> changed);

  EventLoop& loop_;
  std::function<void()> changed_;
  std::unique_ptr<State> state_;
};

}  // namespace veltrano::tun2socks
