// One loop that runs everything of tun2socks on a single thread: epoll on Linux, WSAPoll on
// Windows (event_loop_linux.cpp, event_loop_win32.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace veltrano::tun2socks {

// What a descriptor is watched for and what it reports; the values are epoll's.
inline constexpr std::uint32_t kReadable = 0x001;
inline constexpr std::uint32_t kWritable = 0x004;
inline constexpr std::uint32_t kFailed = 0x008;
inline constexpr std::uint32_t kHungUp = 0x010;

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

  // `fd` is a socket on Windows, any pollable descriptor on Linux.
  bool add(int fd, std::uint32_t events, EventHandler* handler);
  void modify(int fd, std::uint32_t events, EventHandler* handler);
  void remove(int fd);
  // Waits at most timeout_ms (-1: no limit) and dispatches the ready events.
  void run_once(int timeout_ms);

#ifdef _WIN32
  // Makes the loop call handler->on_event(kReadable) on its own thread, soon; callable from any
  // thread. For what Windows cannot poll with sockets: the Wintun adapter's packets, console
  // control events, notices of route changes.
  void wake(EventHandler* handler);
  // Drops a wake not yet dispatched; for a handler that goes away.
  void cancel_wake(EventHandler* handler);
#endif

 private:
  struct State;
  explicit EventLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace veltrano::tun2socks
