// One epoll loop that runs everything of tun2socks on a single thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace veltrano::tun2socks {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void on_event(std::uint32_t events) = 0;
};

class EventLoop {
 public:
  static std::expected<EventLoop, std::string> create();
  EventLoop(EventLoop&& other) noexcept;
  EventLoop& operator=(EventLoop&&) = delete;
  ~EventLoop();

  bool add(int fd, std::uint32_t events, EventHandler* handler);
  void modify(int fd, std::uint32_t events, EventHandler* handler);
  void remove(int fd);
  // Waits at most timeout_ms (-1: no limit) and dispatches the ready events.
  void run_once(int timeout_ms);

 private:
  explicit EventLoop(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace veltrano::tun2socks
