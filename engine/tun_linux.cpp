#include "engine/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veltrano::engine {
namespace {

int interface_mtu(const std::string& name) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int result = ioctl(sock, SIOCGIFMTU, &request);
  ::close(sock);
  return result == 0 ? request.ifr_mtu : -1;
}

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wake_fd, std::string name) : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)) {}
  // The descriptor is closed with the object, after every reader has left; that removes the interface.
  ~LinuxTun() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::string name() const override { return name_; }
  int mtu() const override { return interface_mtu(name_); }

  std::size_t read(std::span<Packet> slots) override {
    while (!closed_.load(std::memory_order_acquire)) {
      std::size_t count = 0;
      while (count < slots.size()) {
        const ssize_t n = ::read(fd_, slots[count].data, slots[count].size);
        if (n <= 0) break;
        slots[count].size = static_cast<std::size_t>(n);
        ++count;
      }
      if (count > 0) return count;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;  // the interface is gone
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
    return 0;
  }

  void write(std::span<const Packet> packets) override {
    for (const Packet& packet : packets) {
      while (::write(fd_, packet.data, packet.size) < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd out{fd_, POLLOUT, 0};
          if (::poll(&out, 1, 100) > 0) continue;
        }
        break;  // dropped, as a full queue on a real interface would
      }
    }
  }

  void close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  int fd_;
  int wake_fd_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::unique_ptr<TunDevice>, std::string> create_linux_tun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(fmt::format("invalid interface name {:?}", name));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", std::strerror(errno)));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("create TUN interface {}: {}", name, std::strerror(error)));
  }
  const std::string actual = request.ifr_name;
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtu_request{};
  std::strncpy(mtu_request.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  mtu_request.ifr_mtu = mtu;
  const bool mtu_ok = sock >= 0 && ioctl(sock, SIOCSIFMTU, &mtu_request) == 0;
  const int error = errno;
  if (sock >= 0) ::close(sock);
  if (!mtu_ok) {
    ::close(fd);
    return std::unexpected(fmt::format("set MTU {} on {}: {}", mtu, actual, std::strerror(error)));
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  return std::make_unique<LinuxTun>(fd, wake, actual);
}

}  // namespace veltrano::engine
