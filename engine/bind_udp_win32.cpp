#include "engine/bind_udp.h"
#include "engine/socket_address.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace veltrano::engine {
namespace {

// Datagrams taken from the socket per wake-up at most: each has a slot of its own that stays valid
// until the next call. Slots are never zero-filled: only the pages datagrams touched are resident.
constexpr std::size_t kReceiveSlots = 64;
constexpr DWORD kSocketBuffer = 4 << 20;
// How long a send waits for room in a full socket buffer before it tries again.
constexpr INT kSendWaitMs = 100;

// The errno value the bind factory reports for a Winsock error.
int errno_of(int wsa_error) {
  switch (wsa_error) {
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEACCES: return EACCES;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEMFILE: return EMFILE;
    default: return EIO;
  }
}

// Winsock is started once per bind and stopped with it (the calls count).
struct WinsockUse {
  bool started = false;
  WinsockUse() {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
};

class WinsockBind final : public Bind {
 public:
  // Takes the socket, its readable event (selected for FD_READ) and the stop event.
  WinsockBind(std::unique_ptr<WinsockUse> winsock, SOCKET socket, WSAEVENT readable, HANDLE stop, bool dual_stack,
              std::uint16_t port)
      : winsock_(std::move(winsock)),
        socket_(socket),
        readable_(readable),
        stop_(stop),
        dual_stack_(dual_stack),
        port_(port) {}
  ~WinsockBind() override {
    closesocket(socket_);
    WSACloseEvent(readable_);
    CloseHandle(stop_);
  }

  std::uint16_t port() const override { return port_; }

  std::size_t receive(std::span<Datagram> out) override {
    while (true) {
      const auto count = receive_ready(out);
      if (!count) return 0;
      if (*count > 0) return *count;
      HANDLE events[] = {readable_, stop_};
      WaitForMultipleObjects(2, events, FALSE, INFINITE);
    }
  }

  std::optional<WaitFds> wait_fds() const override { return WaitFds{readable_, stop_}; }

  std::optional<std::size_t> receive_ready(std::span<Datagram> out) override {
    if (closed_.load(std::memory_order_acquire)) return std::nullopt;
    // Reset before reading: a datagram that arrives after the last read, which found the socket
    // empty, signals the event again (that read re-enables FD_READ), so none is slept through.
    WSAResetEvent(readable_);
    std::size_t count = 0;
    while (count < out.size() && count < kReceiveSlots) {
      std::uint8_t* slot = receive_buffer_.get() + count * kMaxDatagramSize;
      sockaddr_storage source{};
      int source_length = sizeof source;
      const int received = recvfrom(socket_, reinterpret_cast<char*>(slot), static_cast<int>(kMaxDatagramSize), 0,
                                    reinterpret_cast<sockaddr*>(&source), &source_length);
      if (received >= 0) {
        out[count++] = {slot, static_cast<std::size_t>(received),
                        Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&source))};
        continue;
      }
      const int error = WSAGetLastError();
      // An ICMP error for an earlier send, or a datagram larger than a slot: skip it and read on.
      if (error == WSAECONNRESET || error == WSAENETRESET || error == WSAEMSGSIZE) continue;
      break;  // empty (WSAEWOULDBLOCK), or a failure the next wake-up retries
    }
    return count;
  }

  void send(std::span<const Datagram> datagrams) override {
    for (const Datagram& d : datagrams) {
      sockaddr_storage target;
      const int length = static_cast<int>(d.endpoint.to_sockaddr(target, dual_stack_));
      while (sendto(socket_, reinterpret_cast<const char*>(d.data), static_cast<int>(d.size), 0,
                    reinterpret_cast<const sockaddr*>(&target), length) == SOCKET_ERROR) {
        // A full socket buffer is waited out briefly; any other failure drops the datagram.
        if (WSAGetLastError() != WSAEWOULDBLOCK || closed_.load(std::memory_order_acquire)) break;
        WSAPOLLFD writable{socket_, POLLWRNORM, 0};
        WSAPoll(&writable, 1, kSendWaitMs);
      }
    }
  }

  // Windows has no packet marks: only clearing the mark succeeds.
  bool set_mark(std::uint32_t mark) override { return mark == 0; }

  void shutdown() override {
    closed_.store(true, std::memory_order_release);
    SetEvent(stop_);
  }

 private:
  const std::unique_ptr<WinsockUse> winsock_;
  const SOCKET socket_;
  const WSAEVENT readable_;
  const HANDLE stop_;
  const bool dual_stack_;
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
  // Used by the receiving thread only.
  std::unique_ptr<std::uint8_t[]> receive_buffer_ =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveSlots * kMaxDatagramSize);
};

// A socket bound to `port` on every address of `family`, or the Winsock error.
std::expected<SOCKET, int> open_socket(int family, std::uint16_t port) {
  const SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(WSAGetLastError());
  const DWORD off = 0, buffer = kSocketBuffer;
  if (family == AF_INET6) {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
  // Without this, an ICMP "port unreachable" for an earlier send fails the next receive instead
  // of being ignored as on other systems.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  const AnyAddress any = any_address(family, port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any.address), any.length) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    closesocket(s);
    return std::unexpected(error);
  }
  return s;
}

}  // namespace

std::expected<std::unique_ptr<Bind>, int> open_udp_bind(std::uint16_t port) {
  auto winsock = std::make_unique<WinsockUse>();
  if (!winsock->started) return std::unexpected(EIO);
  bool dual_stack = true;
  auto s = open_socket(AF_INET6, port);
  if (!s && (s.error() == WSAEAFNOSUPPORT || s.error() == WSAEADDRNOTAVAIL)) {
    dual_stack = false;
    s = open_socket(AF_INET, port);
  }
  if (!s) return std::unexpected(errno_of(s.error()));
  sockaddr_storage bound{};
  int length = sizeof bound;
  getsockname(*s, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t actual = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Selecting FD_READ also makes the socket non-blocking: receiving drains it without waiting.
  const WSAEVENT readable = WSACreateEvent();
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (readable == WSA_INVALID_EVENT || stop == nullptr || WSAEventSelect(*s, readable, FD_READ) == SOCKET_ERROR) {
    const int error = errno_of(WSAGetLastError());
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    if (stop != nullptr) CloseHandle(stop);
    closesocket(*s);
    return std::unexpected(error);
  }
  return std::make_unique<WinsockBind>(std::move(winsock), *s, readable, stop, dual_stack, actual);
}

}  // namespace veltrano::engine
