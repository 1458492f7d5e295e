/*
 * Watches network changes on Linux through a non-blocking NETLINK_ROUTE socket subscribed to IPv4
 * and IPv6 address and route groups. The socket is registered with the loop for readability, and
 * each wake drains every pending message and then calls `changed` once. The destructor unregisters
 * and closes the socket.
 */
#include "tun2socks/route_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veltrano::tun2socks {

struct RouteWatch::State {
  int fd = -1;
};

std::expected<std::unique_ptr<RouteWatch>, std::string> RouteWatch::start(EventLoop& loop, std::function<void()> changed) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(fmt::format("netlink socket: {}", std::strerror(errno)));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Address and route changes of both families.
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("netlink bind: {}", std::strerror(error)));
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<RouteWatch> watch(new RouteWatch(loop, std::move(changed)));
  watch->state_->fd = fd;
  // On failure `watch` is destroyed here, and its destructor removes and closes fd.
  if (!loop.add(fd, kReadable, watch.get())) return std::unexpected(std::string("netlink socket not watched"));
  return watch;
}

RouteWatch::RouteWatch(EventLoop& loop, std::function<void()> changed)
    : loop_(loop), changed_(std::move(changed)), state_(std::make_unique<State>()) {}

RouteWatch::~RouteWatch() {
  // The fd is removed before it is closed, so the loop never holds a closed number that could be
  // reused.
  loop_.remove(state_->fd);
  ::close(state_->fd);
}

void RouteWatch::on_event(std::uint32_t) {
  // What changed does not matter, only that something did (an overrun, ENOBUFS, included): the
  // announcements are read to the end and answered with one look.
  char buffer[8192];
  // Reads until recv reports nothing more. EAGAIN on the non-blocking socket or a return of 0 ends
  // the loop, and EINTR and ENOBUFS read on.
  for (;;) {
    const ssize_t received = ::recv(state_->fd, buffer, sizeof buffer, 0);
    if (received > 0 || (received < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
    break;
  }
  // Runs once per drained batch, however many messages arrived.
  changed_();
}

}  // namespace veltrano::tun2socks
