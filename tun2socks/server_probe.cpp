/*
 * Runs a single non-blocking connect to the proxy server and reports whether it connected, failed,
 * found no network, or is still pending. start opens the socket and registers it with the loop for
 * writability. on_event reads the socket's pending error once, settles the result and closes the
 * socket. result turns a probe still pending after the connect deadline into a failure.
 */
#include "tun2socks/server_probe.h"


#include "backend/connection/server_silence.h"
#include "tun2socks/socket_io.h"

namespace veltrano::tun2socks {

std::expected<std::unique_ptr<ServerProbe>, SocketError> ServerProbe::start(EventLoop& loop, const ProxyServer& server,
                                                                             Clock::time_point now) {
  auto fd = open_proxy_socket(server, SOCK_STREAM);
  if (!fd) return std::unexpected(fd.error());
  // The deadline is stored rather than the start time; started() gets the start back by
  // subtracting the same constant.
  std::unique_ptr<ServerProbe> probe(new ServerProbe(loop, *fd, now + connection::kRelayConnectDeadline));
  if (!loop.add(*fd, kWritable, probe.get())) {
    destroy_socket(*fd);
    return std::unexpected(SocketError{0, "cannot watch the probe's socket"});
  }
  return probe;
}

ServerProbe::~ServerProbe() { close_socket(); }

void ServerProbe::on_event(std::uint32_t events) {
  // After close_socket, fd_ is -1, so a late event cannot overwrite a result already settled.
  if (fd_ < 0) return;
  const int error = pending_error(fd_);
  if (connection::isNoNetworkError(error)) {
    result_ = Result::no_network;
  } else {
    // A connect counts only with no SO_ERROR, a writable event and no failure flag; for example,
    // error 0 with kFailed set still gives failed.
    result_ = error == 0 && (events & kWritable) && !(events & kFailed) ? Result::connected : Result::failed;
  }
  close_socket();
}

ServerProbe::Result ServerProbe::result(Clock::time_point now) const {
  return result_ == Result::pending && now >= deadline_ ? Result::failed : result_;
}

void ServerProbe::close_socket() {
  if (fd_ < 0) return;
  loop_.remove(fd_);
  destroy_socket(fd_);
  fd_ = -1;
}

}  // namespace veltrano::tun2socks
