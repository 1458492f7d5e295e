/*
 * Implements Bind over one nonblocking UDP socket: an IPv6 socket that also carries IPv4, or IPv4
 * alone when IPv6 is unsupported or unavailable. receive fills caller-provided buffers through
 * recvmmsg. While nothing is queued, receive sleeps in poll on the socket and an eventfd, and
 * shutdown sets a flag and writes the eventfd so that receive returns 0. send cuts its span into
 * sendmmsg batches of up to 64. No wait_fds are offered, so this bind is read on its own thread.
 */
#include "engine/bind_udp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace veltrano::engine {
namespace {

constexpr std::size_t kBatch = 64;

class UdpBind final : public Bind {
 public:
  UdpBind(int fd, int wake_fd, bool dual_stack, std::uint16_t port)
      : fd_(fd), wake_fd_(wake_fd), dual_stack_(dual_stack), port_(port) {}
  ~UdpBind() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::uint16_t port() const override { return port_; }

  std::size_t receive(std::span<Datagram> slots) override {
    // The header arrays are sized kBatch, so slots beyond 64 stay untouched.
    const std::size_t count = std::min(slots.size(), kBatch);
    mmsghdr headers[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage sources[kBatch];
    for (std::size_t i = 0; i < count; ++i) {
      // Each slot's size is read as its buffer capacity and then replaced by the received length;
      // a longer datagram is truncated by the kernel.
      vectors[i] = {slots[i].data, slots[i].size};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    while (!closed_.load(std::memory_order_acquire)) {
      const int received = recvmmsg(fd_, headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (received > 0) {
        for (int i = 0; i < received; ++i) {
          slots[i].size = headers[i].msg_len;
          slots[i].endpoint = Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources[i]));
        }
        return static_cast<std::size_t>(received);
      }
      // ECONNREFUSED reports an ICMP error caused by an earlier send, so it is waited out like
      // EAGAIN and EINTR.
      if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        return 0;
      }
      // The eventfd is never read, so after shutdown it stays readable and the closed_ check ends
      // the loop.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
    return 0;
  }

  void send(std::span<const Datagram> datagrams) override {
    std::size_t done = 0;
    while (done < datagrams.size()) {
      const std::size_t count = std::min(datagrams.size() - done, kBatch);
      mmsghdr headers[kBatch];
      iovec vectors[kBatch];
      sockaddr_storage targets[kBatch];
      for (std::size_t i = 0; i < count; ++i) {
        const Datagram& d = datagrams[done + i];
        vectors[i] = {d.data, d.size};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &targets[i];
        headers[i].msg_hdr.msg_namelen = d.endpoint.to_sockaddr(targets[i], dual_stack_);
      }
      const int sent = sendmmsg(fd_, headers, static_cast<unsigned>(count), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // A full send buffer: wait up to 100 ms for room and retry the same batch, so send can
        // block its caller.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd out{fd_, POLLOUT, 0};
          ::poll(&out, 1, 100);
          continue;
        }
        ++done;  // this datagram cannot go (no route, message too long): drop it and go on
        continue;
      }
      done += static_cast<std::size_t>(sent);
    }
  }

  bool set_mark(std::uint32_t mark) override {
    return setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  }

  void shutdown() override {
    // The release store pairs with the acquire load in receive; the eventfd write then wakes a
    // poll that is already sleeping.
    closed_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_fd_;
  bool dual_stack_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

std::expected<int, int> open_socket(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  const int off = 0, buffer = 4 << 20;
  // With IPV6_V6ONLY off, IPv4 peers reach this socket as IPv4-mapped addresses; the result is not
  // checked.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The FORCE variants exceed the system maximum but need privilege; when they are refused, the
  // plain option asks for 4 MiB and the kernel caps it.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<Bind>, int> open_udp_bind(std::uint16_t port) {
  bool dual_stack = true;
  auto fd = open_socket(AF_INET6, port);
  // Only these two errors mean IPv6 itself is missing; any other, such as EADDRINUSE, is returned
  // as is.
  if (!fd && (fd.error() == EAFNOSUPPORT || fd.error() == EADDRNOTAVAIL)) {
    dual_stack = false;
    fd = open_socket(AF_INET, port);
  }
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the kernel chooses the port, so it is read back for port().
  getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(*fd);
    return std::unexpected(error);
  }
  return std::make_unique<UdpBind>(*fd, wake, dual_stack, actual);
}

}  // namespace veltrano::engine
