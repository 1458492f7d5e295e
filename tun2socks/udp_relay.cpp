#include "tun2socks/udp_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tun2socks/cipher.h"
#include "tun2socks/log.h"
#include "tun2socks/proxy_server.h"
#include "tun2socks/tunnel.h"

namespace veltrano::tun2socks {
namespace {
constexpr std::size_t kHeadroom = kIpv4HeaderSize + kUdpHeaderSize;
constexpr std::size_t kMaxDatagram = 65535;
std::uint64_t key_of(Endpoint e) { return std::uint64_t{e.address} << 16 | e.port; }
}  // namespace

class UdpRelay::Session final : public EventHandler {
 public:
  Session(UdpRelay& relay, Endpoint client, int fd) : relay_(relay), client_(client), fd_(fd) {}
  ~Session() override {
    relay_.tunnel_.loop().remove(fd_);
    ::close(fd_);
  }
  void on_event(std::uint32_t) override { relay_.receive(*this); }

  UdpRelay& relay_;
  Endpoint client_;
  int fd_;
  Clock::time_point last_active_ = Clock::now();
};

UdpRelay::UdpRelay(Tunnel& tunnel) : tunnel_(tunnel), buffer_(kHeadroom + kMaxDatagram + 64) {}
UdpRelay::~UdpRelay() = default;

void UdpRelay::send(Endpoint client, Endpoint remote, std::span<std::uint8_t> datagram, std::size_t payload_offset) {
  auto it = sessions_.find(key_of(client));
  if (it == sessions_.end()) {
    auto fd = open_proxy_socket(tunnel_.server(), SOCK_DGRAM);
    if (!fd) {
      log(LogLevel::warn, "{}", fd.error());
      return;
    }
    auto session = std::make_unique<Session>(*this, client, *fd);
    tunnel_.loop().add(*fd, EPOLLIN, session.get());
    it = sessions_.emplace(key_of(client), std::move(session)).first;
  }
  Session& session = *it->second;
  session.last_active_ = Clock::now();
  std::uint8_t* plain = datagram.data() + payload_offset - kIpv4AddressSize;
  write_address(remote, plain);
  const std::span<const std::uint8_t> message(plain, datagram.size() - payload_offset + kIpv4AddressSize);
  const Method& method = *tunnel_.server().method;
  if (message.size() + packet_overhead(method) > buffer_.size()) return;
  const std::size_t size = seal_packet(method, tunnel_.server().key, message, buffer_.data());
  if (::send(session.fd_, buffer_.data(), size, 0) < 0) {
    log(LogLevel::debug, "datagram to the proxy dropped: errno {}", errno);
  }
}

void UdpRelay::receive(Session& session) {
  const Method& method = *tunnel_.server().method;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t* at = buffer_.data() + kHeadroom;
    const ssize_t received = ::recv(session.fd_, at, buffer_.size() - kHeadroom, 0);
    if (received <= 0) return;
    session.last_active_ = Clock::now();
    auto plain = open_packet(method, tunnel_.server().key, {at, static_cast<std::size_t>(received)});
    if (!plain) {
      log(LogLevel::debug, "datagram from the proxy dropped: {}", plain.error());
      continue;
    }
    Endpoint source;
    const std::size_t address = read_address(*plain, source);
    if (address == 0) continue;
    const std::span<const std::uint8_t> payload = plain->subspan(address);
    std::uint8_t headers[kHeadroom];
    write_udp_headers(source, session.client_, payload, next_id_++, headers);
    const std::size_t total = kHeadroom + payload.size();
    if (total <= static_cast<std::size_t>(tunnel_.mtu())) {
      iovec parts[2] = {{headers, kHeadroom}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
      tunnel_.write_packet(parts, 2);
      continue;
    }
    // Fragments: the UDP header travels in the first, each carries a multiple of 8 bytes but the last.
    std::uint8_t* body = const_cast<std::uint8_t*>(payload.data()) - kUdpHeaderSize;
    std::memcpy(body, headers + kIpv4HeaderSize, kUdpHeaderSize);
    const std::size_t body_size = payload.size() + kUdpHeaderSize;
    const std::size_t step = (static_cast<std::size_t>(tunnel_.mtu()) - kIpv4HeaderSize) / 8 * 8;
    for (std::size_t offset = 0; offset < body_size; offset += step) {
      const std::size_t size = std::min(step, body_size - offset);
      std::uint8_t fragment[kIpv4HeaderSize];
      write_fragment_header(headers, offset, size, offset + size < body_size, fragment);
      iovec parts[2] = {{fragment, kIpv4HeaderSize}, {body + offset, size}};
      tunnel_.write_packet(parts, 2);
    }
  }
}

void UdpRelay::expire(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return now - entry.second->last_active_ >= tunnel_.udp_timeout();
  });
}

}  // namespace veltrano::tun2socks
