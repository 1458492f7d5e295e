/*
 * Implements TunDevice over a Linux TUN descriptor. State owns the descriptor and closes it when
 * destroyed. It also keeps the loop the descriptor was added to, so the device's destructor can
 * remove it. watch registers the descriptor for readability, read takes one packet per call, and
 * write sends one packet gathered from at most four parts with a single writev.
 */
#include "tun2socks/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veltrano::tun2socks {

struct TunDevice::State {
  explicit State(int tun) : fd(tun) {}
  ~State() { ::close(fd); }
  int fd;
  EventLoop* loop = nullptr;
};

std::expected<TunDevice, std::string> TunDevice::open(const std::string& name, int mtu) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open /dev/net/tun: {}", std::strerror(errno)));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot create TUN device {}: {}", name, std::strerror(error)));
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string failure;
  if (sock < 0) {
    failure = std::strerror(errno);
  } else {
    request.ifr_mtu = mtu;
    if (::ioctl(sock, SIOCSIFMTU, &request) != 0) failure = fmt::format("setting MTU {}: {}", mtu, std::strerror(errno));
    if (failure.empty() && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0) {
      request.ifr_flags |= IFF_UP;
      if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) failure = fmt::format("bringing it up: {}", std::strerror(errno));
    }
    ::close(sock);
  }
  if (!failure.empty()) {
    ::close(fd);
    return std::unexpected(fmt::format("TUN device {}: {}", name, failure));
  }
  // From here on State owns the descriptor and closes it.
  return TunDevice(std::make_unique<State>(fd));
}

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
TunDevice::TunDevice(TunDevice&& other) noexcept = default;

TunDevice::~TunDevice() {
  // A moved-from device has no state and a device never watched has no loop; in both cases the
  // loop is left alone.
  if (state_ && state_->loop != nullptr) state_->loop->remove(state_->fd);
}

bool TunDevice::watch(EventLoop& loop, EventHandler* handler) {
  state_->loop = &loop;
  return loop.add(state_->fd, kReadable, handler);
}

long TunDevice::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t size = ::read(state_->fd, buffer.data(), buffer.size());
    if (size > 0) return size;
    // An interrupted read is retried. EAGAIN or EWOULDBLOCK on the non-blocking descriptor means
    // nothing waits (0); a zero-byte read or any other error reports failure (-1).
    if (size < 0 && errno == EINTR) continue;
    return size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

void TunDevice::write(std::span<const PacketPart> parts) {
  iovec vectors[4];
  int count = 0;
  // Parts past the fourth are left out, so vectors never overflows.
  for (const PacketPart& part : parts.first(std::min<std::size_t>(parts.size(), 4))) {
    vectors[count++] = {const_cast<std::uint8_t*>(part.data), part.size};
  }
  // Retries only on EINTR; on any other error the call returns without the packet written.
  while (::writev(state_->fd, vectors, count) < 0 && errno == EINTR) {
  }
}

}  // namespace veltrano::tun2socks
