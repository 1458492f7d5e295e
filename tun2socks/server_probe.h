// A connect to the Shadowsocks server and nothing more, made while the server is suspect: a
// connect that succeeds shows the server (and the path to it) alive even while applications are
// quiet or only dial destinations that refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "backend/connection/server_silence.h"
#include "tun2socks/event_loop.h"
#include "tun2socks/proxy_server.h"

namespace veltrano::tun2socks {

class ServerProbe final : public EventHandler {
 public:
  using Clock = std::chrono::steady_clock;
  // no_network: the connect found no way out toward the server (connection::isNoNetworkError).
  enum class Result { pending, connected, failed, no_network };

  // An error when no socket could be opened here (no descriptor, no route): that says nothing
  // about the server.
  static std::expected<std::unique_ptr<ServerProbe>, SocketError> start(EventLoop& loop, const ProxyServer& server,
                                                                        Clock::time_point now);
  ~ServerProbe() override;
  void on_event(std::uint32_t events) override;
  // A probe still pending at the connect deadline has failed.
  Result result(Clock::time_point now) const;
  Clock::time_point started() const { return deadline_ - connection::kRelayConnectDeadline; }

 private:
  ServerProbe(EventLoop& loop, int fd, Clock::time_point deadline) : loop_(loop), fd_(fd), deadline_(deadline) {}
  void close_socket();

  EventLoop& loop_;
  int fd_;
  Clock::time_point deadline_;
  Result result_ = Result::pending;
};

}  // namespace veltrano::tun2socks
