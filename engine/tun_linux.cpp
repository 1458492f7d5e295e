/*
 * Creates the Linux TUN interface and moves packets through its non-blocking descriptor. It
 * prefers the virtio-net header mode with TCP offloads and falls back to plain packets if the
 * kernel refuses. Reads go through read_ready(), which never blocks. read() and outside pollers
 * wait on the device descriptor together with an eventfd that close() signals. Writes retry
 * briefly while the kernel queue is full, then drop the packet.
 */
#include "engine/tun_linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engine/offload.h"

namespace veltrano::engine {
namespace {

// Queries the MTU through a throwaway datagram socket. Returns -1 if either the socket or the
// ioctl fails.
int interface_mtu(const std::string& name) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int result = ioctl(sock, SIOCGIFMTU, &request);
  ::close(sock);
  return result == 0 ? request.ifr_mtu : -1;
}

// With `vnet` every packet crosses the device behind a virtio-net header and the kernel may hand
// over TCP super-packets (TSO), which read() cuts into segments.
class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wake_fd, std::string name, bool vnet)
      : fd_(fd),
        wake_fd_(wake_fd),
        name_(std::move(name)),
        vnet_(vnet),
        raw_(vnet ? std::make_unique_for_overwrite<std::uint8_t[]>(kRawSize) : nullptr) {}
  // The descriptor is closed with the object, after every reader has left; that removes the interface.
  ~LinuxTun() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  std::string name() const override { return name_; }
  int mtu() const override { return interface_mtu(name_); }

  // A nullopt from read_ready (closed or gone) ends the read with 0. An empty result waits, with
  // no timeout, for the device or the eventfd. close() writes the eventfd and nothing reads it, so
  // after a close the poll returns at once and read_ready reports closed.
  std::size_t read(std::span<Packet> slots) override {
    while (true) {
      const auto count = read_ready(slots);
      if (!count) return 0;
      if (*count > 0) return *count;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
  }

  std::optional<WaitFds> wait_fds() const override { return WaitFds{fd_, wake_fd_}; }

  // errno is consulted only when nothing was read. EAGAIN and EINTR mean no packet yet; any other
  // value ends the device.
  std::optional<std::size_t> read_ready(std::span<Packet> slots) override {
    if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    const std::size_t count = vnet_ ? read_segments(slots) : read_plain(slots);
    if (count > 0) return count;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;  // the interface is gone
    return 0;
  }

  // In vnet mode coalesce_next groups consecutive packets, and each group goes out as one frame
  // behind one virtio header. A group of several packets sends the shared headers once, then each
  // packet's bytes past header_size.
  void write(std::span<const Packet> packets) override {
    if (!vnet_) {
      for (const Packet& packet : packets) {
        iovec part{packet.data, packet.size};
        write_vector(&part, 1);
      }
      return;
    }
    std::size_t at = 0;
    while (at < packets.size()) {
      const CoalescedWrite write = coalesce_next(packets.subspan(at));
      std::uint8_t header[VirtioNetHeader::kSize];
      write.header.write(header);
      if (write.count == 1) {
        iovec parts[2] = {{header, sizeof header}, {packets[at].data, packets[at].size}};
        write_vector(parts, 2);
      } else {
        iovec parts[2 + CoalescedWrite::kMaxPackets];
        std::size_t used = 0;
        parts[used++] = {header, sizeof header};
        parts[used++] = {const_cast<std::uint8_t*>(write.headers), write.header_size};
        for (std::size_t i = 0; i < write.count; ++i) {
          const Packet& p = packets[at + i];
          parts[used++] = {p.data + write.header_size, p.size - write.header_size};
        }
        write_vector(parts, used);
      }
      at += write.count;
    }
  }

  void close() override {
    // The exchange makes a second close a no-op. The eventfd write wakes read() and any thread
    // polling the descriptors from wait_fds().
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  // One frame: the header plus up to 65535 bytes of packet.
  static constexpr std::size_t kRawSize = VirtioNetHeader::kSize + 65535;

  // Retries on EINTR. On a full queue it waits up to 100 ms for room and retries. Any other error,
  // or a wait that times out, drops the packet.
  void write_vector(iovec* parts, std::size_t count) {
    while (::writev(fd_, parts, static_cast<int>(count)) < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out{fd_, POLLOUT, 0};
        if (::poll(&out, 1, 100) > 0) continue;
      }
      return;  // dropped, as a full queue on a real interface would
    }
  }

  // Each slot's size is its capacity on input and the byte count on output. The loop stops at the
  // first read that returns nothing, leaving errno for read_ready.
  std::size_t read_plain(std::span<Packet> slots) {
    std::size_t count = 0;
    while (count < slots.size()) {
      const ssize_t n = ::read(fd_, slots[count].data, slots[count].size);
      if (n <= 0) break;
      slots[count].size = static_cast<std::size_t>(n);
      ++count;
    }
    return count;
  }

  // Only the reading thread touches raw_ and the pending segmentation state.
  std::size_t read_segments(std::span<Packet> slots) {
    // The pending fields let one super-packet be handed out over several calls. A new frame is
    // read only once pending_next_ reaches pending_count_. A fresh frame sets both to zero, so the
    // values segment_packet leaves decide where the next call resumes.
    std::size_t count = 0;
    while (count < slots.size()) {
      if (pending_next_ == pending_count_) {
        const ssize_t n = ::read(fd_, raw_.get(), kRawSize);
        if (n <= 0) break;
        // A frame no longer than the header carries no packet and is skipped.
        if (static_cast<std::size_t>(n) <= VirtioNetHeader::kSize) continue;
        pending_header_ = VirtioNetHeader::read(raw_.get());
        pending_size_ = static_cast<std::size_t>(n) - VirtioNetHeader::kSize;
        pending_next_ = pending_count_ = 0;
      }
      const auto filled = segment_packet(pending_header_, raw_.get() + VirtioNetHeader::kSize, pending_size_,
                                         slots.subspan(count), pending_next_, pending_count_);
      if (!filled) {
        // Marks nothing pending, so the rest of the bad frame is discarded and the next frame is
        // read.
        pending_next_ = pending_count_ = 0;  // malformed: dropped
        continue;
      }
      count += *filled;
    }
    return count;
  }

  int fd_;
  int wake_fd_;
  std::string name_;
  bool vnet_;
  // Atomic because close() may run on a thread other than the reader.
  std::atomic<bool> closed_{false};
  std::unique_ptr<std::uint8_t[]> raw_;  // not zero-filled: only what super-packets touched is resident
  VirtioNetHeader pending_header_;
  std::size_t pending_size_ = 0;
  std::size_t pending_next_ = 0;
  std::size_t pending_count_ = 0;
};

}  // namespace

// The name must fit in IFNAMSIZ - 1 characters. The header mode is tried first and, if refused,
// the interface is requested again without it. Each failure after the open closes the descriptor
// before returning.
std::expected<std::unique_ptr<TunDevice>, std::string> create_linux_tun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::unexpected(fmt::format("invalid interface name {:?}", name));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", std::strerror(errno)));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool vnet = ioctl(fd, TUNSETIFF, &request) == 0;
  if (!vnet) {
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
  }
  if (!vnet && ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("create TUN interface {}: {}", name, std::strerror(error)));
  }
  // The kernel writes back the name it actually used, and the MTU and the device use that name.
  const std::string actual = request.ifr_name;
  if (vnet) {
    // Checksum offload and TSO make the kernel hand over large TCP segments; without them the
    // header stays but only carries plain packets.
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    // If the full offload set is refused, offloads are switched off; the header mode stays in use
    // either way.
    if (ioctl(fd, TUNSETOFFLOAD, offloads) != 0) ioctl(fd, TUNSETOFFLOAD, 0u);
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mtu_request{};
  std::strncpy(mtu_request.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  mtu_request.ifr_mtu = mtu;
  const bool mtu_ok = sock >= 0 && ioctl(sock, SIOCSIFMTU, &mtu_request) == 0;
  // Captured before close() can overwrite errno. If the socket failed, the value is the socket's
  // error.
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
  // The device owns both descriptors and closes them in its destructor.
  return std::make_unique<LinuxTun>(fd, wake, actual, vnet);
}

}  // namespace veltrano::engine
