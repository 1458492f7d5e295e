#include "engine/bind_udp.h"

#include "engine/gso_refusals.h"
#include "engine/socket_address.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace veltrano::engine {
namespace {

// Per sendmmsg call: messages, and datagrams in all of them together (a GSO message carries up to
// kMaxSegments).
constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxVectors = 512;
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kMinGsoSegment = 1024;
// A ring of 8 messages of 64 KB: with UDP GRO each holds up to 64 KB of coalesced datagrams.
constexpr unsigned kReceiveMessages = 8;
constexpr std::chrono::milliseconds kMaxBackoff{100};
constexpr std::size_t kSendControlSize = CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));

class UdpBind final : public Bind {
 public:
  UdpBind(int fd, int wake_fd, bool dual_stack, std::uint16_t port)
      : fd_(fd), wake_fd_(wake_fd), dual_stack_(dual_stack), port_(port) {
    pending_.reserve(kReceiveMessages * kMaxSegments);
  }
  ~UdpBind() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::uint16_t port() const override { return port_; }

  std::size_t receive(std::span<Datagram> out) override {
    while (true) {
      const auto count = receive_ready(out);
      if (!count) return 0;
      if (*count > 0) return *count;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
  }

  std::optional<WaitFds> wait_fds() const override { return WaitFds{fd_, wake_fd_}; }

  std::optional<std::size_t> receive_ready(std::span<Datagram> out) override {
    while (!closed_.load(std::memory_order_acquire)) {
      if (next_pending_ < pending_.size()) return hand_out(out);
      mmsghdr headers[kReceiveMessages];
      iovec vectors[kReceiveMessages];
      for (std::size_t i = 0; i < kReceiveMessages; ++i) {
        vectors[i] = {receive_buffer_.get() + i * kMaxDatagramSize, kMaxDatagramSize};
        headers[i] = {};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_name = &sources_[i];
        headers[i].msg_hdr.msg_namelen = sizeof sources_[i];
        headers[i].msg_hdr.msg_control = controls_[i];
        headers[i].msg_hdr.msg_controllen = sizeof controls_[i];
      }
      const int received = recvmmsg(fd_, headers, kReceiveMessages, MSG_DONTWAIT, nullptr);
      if (received > 0) {
        backoff_ = std::chrono::milliseconds(0);
        pending_.clear();
        next_pending_ = 0;
        for (int i = 0; i < received; ++i) split(headers[i], vectors[i], sources_[i]);
        continue;
      }
      if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        back_off();  // out of memory or buffers: the socket stays readable, so do not spin on it
        continue;
      }
      return 0;
    }
    return std::nullopt;
  }

  // Waits a little longer after each failure in a row (up to kMaxBackoff), or until shut down.
  void back_off() {
    backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(1), kMaxBackoff);
    pollfd wake{wake_fd_, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(backoff_.count()));
  }

  void send(std::span<const Datagram> datagrams) override {
    // Runs of bulk datagrams to one endpoint with equal sizes (the last may be shorter) go out as
    // one UDP GSO message when the kernel offers it; the rest, and small datagrams (handshakes,
    // junk, keepalives), one message each.
    const auto now = std::chrono::steady_clock::now();
    std::size_t done = 0;
    std::size_t sourceless = SIZE_MAX;  // the datagram that goes without its source after a failure
    while (done < datagrams.size()) {
      mmsghdr headers[kBatch];
      iovec vectors[kMaxVectors];
      sockaddr_storage targets[kBatch];
      alignas(cmsghdr) std::uint8_t controls[kBatch][kSendControlSize];
      std::size_t messages = 0, used = 0, taken = 0;
      while (messages < kBatch && used < kMaxVectors && done + taken < datagrams.size()) {
        const Datagram& first = datagrams[done + taken];
        std::size_t run = 1, total = first.size;
        if (gso_.load(std::memory_order_relaxed) && first.size >= kMinGsoSegment &&
            !refusals_.refused(first.endpoint, first.size, now)) {
          while (used + run < kMaxVectors && done + taken + run < datagrams.size() && run < kMaxSegments) {
            const Datagram& next = datagrams[done + taken + run];
            if (!(next.endpoint == first.endpoint) || next.size > first.size || total + next.size > kMaxGsoBytes ||
                datagrams[done + taken + run - 1].size != first.size) {
              break;
            }
            total += next.size;
            ++run;
          }
        }
        mmsghdr& h = headers[messages];
        h = {};
        for (std::size_t i = 0; i < run; ++i) {
          const Datagram& d = datagrams[done + taken + i];
          vectors[used + i] = {d.data, d.size};
        }
        h.msg_hdr.msg_iov = &vectors[used];
        h.msg_hdr.msg_iovlen = run;
        h.msg_hdr.msg_name = &targets[messages];
        h.msg_hdr.msg_namelen = first.endpoint.to_sockaddr(targets[messages], dual_stack_);
        const bool with_source = first.endpoint.has_source() && done + taken != sourceless;
        write_control(h.msg_hdr, controls[messages], run > 1 ? first.size : 0, with_source ? &first.endpoint : nullptr);
        ++messages;
        used += run;
        taken += run;
      }
      const int sent = sendmmsg(fd_, headers, static_cast<unsigned>(messages), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd out{fd_, POLLOUT, 0};
          ::poll(&out, 1, 100);
          continue;
        }
        const bool batched = headers[0].msg_hdr.msg_iovlen > 1;
        // A segment larger than the path MTU: the same run goes again one datagram per message.
        // Older kernels say EINVAL for it, which is also what a source address gone says.
        if (batched && errno == EMSGSIZE) {
          refusals_.refuse(datagrams[done].endpoint, datagrams[done].size, now);
          continue;
        }
        if (carries_source(headers[0].msg_hdr) && done != sourceless) {
          sourceless = done;  // the address is gone from this host: let the system pick again
          continue;
        }
        if (batched && errno == EINVAL) {
          refusals_.refuse(datagrams[done].endpoint, datagrams[done].size, now);
          continue;
        }
        if (batched && (errno == EIO || errno == EOPNOTSUPP)) {
          gso_.store(false, std::memory_order_relaxed);  // no UDP GSO here: send one by one from now on
          continue;
        }
        done += headers[0].msg_hdr.msg_iovlen;  // this message cannot go (no route, too long): drop it
        continue;
      }
      for (int i = 0; i < sent; ++i) done += headers[i].msg_hdr.msg_iovlen;
    }
  }

  // The control messages of one outgoing message: the GSO segment size (0: none) and the local
  // address to send from (nullptr: the system picks).
  void write_control(msghdr& header, std::uint8_t* control, std::size_t segment, const Endpoint* from) const {
    std::size_t size = 0;
    if (segment != 0) size += CMSG_SPACE(sizeof(std::uint16_t));
    if (from != nullptr) size += dual_stack_ ? CMSG_SPACE(sizeof(in6_pktinfo)) : CMSG_SPACE(sizeof(in_pktinfo));
    if (size == 0) return;
    std::memset(control, 0, size);
    header.msg_control = control;
    header.msg_controllen = size;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    if (segment != 0) {
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto value = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &value, sizeof value);
      c = CMSG_NXTHDR(&header, c);
    }
    if (from == nullptr) return;
    if (dual_stack_) {
      // An IPv4-mapped source serves IPv4 peers on the dual-stack socket as well.
      in6_pktinfo info{};
      info.ipi6_addr = from->source;
      if (!from->is_v4()) info.ipi6_ifindex = from->source_interface;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, &from->source.s6_addr[12], 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }

  static bool carries_source(msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if ((c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) ||
          (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)) {
        return true;
      }
    }
    return false;
  }

  // A message the kernel coalesced (UDP GRO) holds several datagrams of gso_size bytes, the last
  // one possibly shorter. Its control messages also say which local address it arrived at.
  void split(const mmsghdr& header, const iovec& vector, const sockaddr_storage& source) {
    std::size_t segment = header.msg_len;
    in6_addr local{};
    std::uint32_t interface = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header.msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header.msg_hdr), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = info.ipi6_addr;
        interface = static_cast<std::uint32_t>(info.ipi6_ifindex);
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = {};
        local.s6_addr[10] = local.s6_addr[11] = 0xff;
        std::memcpy(&local.s6_addr[12], &info.ipi_spec_dst, 4);
        interface = static_cast<std::uint32_t>(info.ipi_ifindex);
      }
    }
    Endpoint endpoint = Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&source));
    endpoint.source = local;
    endpoint.source_interface = interface;
    auto* data = static_cast<std::uint8_t*>(vector.iov_base);
    for (std::size_t at = 0; at < header.msg_len; at += segment) {
      pending_.push_back({data + at, std::min(segment, header.msg_len - at), endpoint});
    }
  }

  std::size_t hand_out(std::span<Datagram> out) {
    const std::size_t count = std::min(out.size(), pending_.size() - next_pending_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(next_pending_), count, out.begin());
    next_pending_ += count;
    return count;
  }

  bool set_mark(std::uint32_t mark) override {
    return setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  }

  void shutdown() override {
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
  std::atomic<bool> gso_{true};
  GsoRefusals refusals_;
  // Receiving state, used by the receiving thread only.
  // Not zero-filled: only the pages datagrams touched become resident.
  std::unique_ptr<std::uint8_t[]> receive_buffer_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveMessages * kMaxDatagramSize);
  sockaddr_storage sources_[kReceiveMessages];
  alignas(cmsghdr) std::uint8_t controls_[kReceiveMessages][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))];
  std::vector<Datagram> pending_;
  std::size_t next_pending_ = 0;
  std::chrono::milliseconds backoff_{0};
};

std::expected<int, int> open_socket(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  const int off = 0, buffer = 4 << 20;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // coalesced receiving where the kernel has it
  // The local address of each datagram, so that replies leave from it.
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) == 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const AnyAddress any = any_address(family, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any.address), any.length) != 0) {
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
  if (!fd && (fd.error() == EAFNOSUPPORT || fd.error() == EADDRNOTAVAIL)) {
    dual_stack = false;
    fd = open_socket(AF_INET, port);
  }
  if (!fd) return std::unexpected(fd.error());
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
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
