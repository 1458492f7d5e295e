// A connect to the Shadowsocks server and nothing more, made while the server is suspect: a
// connect that succeeds shows the server (and the path to it) alive even while applications are
// quiet or only dial destinations that refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tun2socks/event_loop.h"
#include "tun2socks/proxy_server.h"

namespace veltrano::tun2socks {

class ServerProbe final : public EventHandler {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result { pending, connected, failed };

  // nullptr when no socket could be opened here (no descriptor, no route): that says nothing
  // about the server.
  static std::unique_ptr<ServerProbe> start(EventLoop& loop, const ProxyServer& server, Clock::time_point now);
  ~ServerProbe() override;
  void on_event(std::uint32_t events) override;
  // A probe still pending at the connect deadline has failed.
  Result result(Clock::time_point now) const;

 private:
  ServerProbe(EventLoop& loop, int fd, Clock::time_point deadline) : loop_(loop), fd_(fd), deadline_(deadline) {}
  void close_socket();

  EventLoop& loop_;
  int fd_;
  Clock::time_point deadline_;
  Result result_ = Result::pending;
};

}  // namespace veltrano::tun2socks
