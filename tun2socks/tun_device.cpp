/*
 * Opens /dev/net/tun non-blocking and attaches a TUN interface of the given name, with no
 * packet-info header. It then sets the interface's MTU and raises IFF_UP through a short-lived
 * AF_INET datagram socket, and returns the device descriptor. Any failure after the descriptor
 * opens closes it again and returns an error text that names the device.
 */
#include "tun2socks/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veltrano::tun2socks {

std::expected<int, std::string> open_tun(const std::string& name, int mtu) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open /dev/net/tun: {}", std::strerror(errno)));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request is zeroed and strncpy copies at most IFNAMSIZ - 1 bytes, so a longer name is cut
  // short and the field stays terminated.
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
  return fd;
}

}  // namespace veltrano::tun2socks
