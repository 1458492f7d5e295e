/*
 * Carries UDP flows between the TUN device and the proxy, one socket per client endpoint. send
 * finds or opens the client's session, writes the target address in front of the payload, seals
 * the message and sends it on that socket. When the socket is readable, the event loop calls
 * Session::on_event, which drains replies through receive, and deliver turns each reply back into
 * IPv4 packets, in fragments if it exceeds the MTU. Sessions sit in order_, most recently used
 * first, indexed by sessions_; close parks them in closed_ until collect frees them, so an event
 * still queued in the same batch reaches a live object.
 */
#include "tun2socks/udp_relay.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/connection/server_silence.h"
#include "backend/network/route_lookup.h"
#include "tun2socks/cipher.h"
#include "tun2socks/log.h"
#include "tun2socks/proxy_server.h"
#include "tun2socks/socket_io.h"
#include "tun2socks/tunnel.h"

namespace veltrano::tun2socks {
namespace {
// Received ciphertext is read this many bytes into buffer_, leaving room in front of it.
constexpr std::size_t kHeadroom = kIpv4HeaderSize + kUdpHeaderSize;
constexpr std::size_t kMaxDatagram = 65535;
// Packs the 32-bit address above the 16-bit port, so each client endpoint gets its own key:
// 0x0A000002 port 5000 gives 0x0A0000021388.
std::uint64_t key_of(Endpoint e) { return std::uint64_t{e.address} << 16 | e.port; }
}  // namespace

// A limit of 1024 descriptors allows 1024 / 4 = 256 sessions; a limit of 40 gives 10, raised to
// the floor of kMinUdpSessions.
std::size_t udp_session_cap(std::size_t descriptor_limit) {
  return std::max(kMinUdpSessions, descriptor_limit / kUdpDescriptorShare);
}

class UdpRelay::Session final : public EventHandler {
 public:
  Session(UdpRelay& relay, Endpoint client, int fd, bool dns)
      : relay_(relay), client_(client), fd_(fd), local_(network::localAddressOf(fd)), dns_(dns) {}
  ~Session() override { close_socket(); }
  void on_event(std::uint32_t) override {
    if (fd_ >= 0) relay_.receive(*this);
  }
  void close_socket() {
    if (fd_ < 0) return;
    relay_.tunnel_.loop().remove(fd_);
    destroy_socket(fd_);
    fd_ = -1;
  }
  // Holds once every query has a reply; extra replies keep it true.
  bool answered() const { return answers_ >= queries_; }
  // Measured from the last send or reply, so each reply pushes the deadline out again.
  Clock::time_point deadline() const {
    return last_active_ + (dns_ ? std::chrono::milliseconds(connection::kDnsAnswerDeadline) : relay_.tunnel_.udp_timeout());
  }

  UdpRelay& relay_;
  Endpoint client_;
  int fd_;
  std::string local_;          // the address the socket leaves from
  bool dns_;                   // every datagram so far went to port 53
  std::uint32_t queries_ = 0;  // datagrams sent, and replies received, while a DNS session
  std::uint32_t answers_ = 0;
  Order::iterator position_;
  Clock::time_point last_active_ = Clock::now();
  Clock::time_point last_query_ = last_active_;
};

UdpRelay::UdpRelay(Tunnel& tunnel, std::size_t max_sessions)
    : tunnel_(tunnel), max_sessions_(max_sessions), buffer_(kHeadroom + kMaxDatagram + 64) {}
UdpRelay::~UdpRelay() = default;

void UdpRelay::send(Endpoint client, Endpoint remote, std::span<std::uint8_t> datagram, std::size_t payload_offset) {
  auto it = sessions_.find(key_of(client));
  if (it == sessions_.end()) {
    // At the cap, the least recently used session, at the back of order_, makes room.
    if (sessions_.size() >= max_sessions_) close(std::prev(order_.end()));
    auto fd = open_proxy_socket(tunnel_.server(), SOCK_DGRAM);
    if (!fd) {
      log(LogLevel::warn, "{}", fd.error().text);
      if (connection::isNoNetworkError(fd.error().error)) tunnel_.no_network();
      return;
    }
    // The DNS flag comes from the first datagram's port; any later datagram to another port clears
    // it.
    order_.push_front(std::make_unique<Session>(*this, client, *fd, remote.port == kDnsPort));
    // The session keeps its own position so receive and expire can close it without a lookup.
    order_.front()->position_ = order_.begin();
    tunnel_.loop().add(*fd, kReadable, order_.front().get());
    it = sessions_.emplace(key_of(client), order_.begin()).first;
  }
  Session& session = **it->second;
  // splice moves the session to the front without invalidating the iterators held in sessions_ and
  // position_.
  order_.splice(order_.begin(), order_, it->second);
  session.last_active_ = session.last_query_ = Clock::now();
  if (remote.port != kDnsPort) session.dns_ = false;
  ++session.queries_;
  // Uses the free bytes the caller leaves before the payload, so address and payload form one
  // message without a copy.
  std::uint8_t* plain = datagram.data() + payload_offset - kIpv4AddressSize;
  write_address(remote, plain);
  const std::span<const std::uint8_t> message(plain, datagram.size() - payload_offset + kIpv4AddressSize);
  const Method& method = *tunnel_.server().method;
  if (message.size() + packet_overhead(method) > buffer_.size()) return;
  const std::size_t size = seal_packet(method, tunnel_.server().key, message, buffer_.data());
  if (send_bytes(session.fd_, buffer_.data(), size) < 0) {
    const int error = socket_error();
    log(LogLevel::debug, "datagram to the proxy dropped: errno {}", error);
    // The query never left: its silence is no sign of the server (the watch forgets attempts
    // made up to now).
    if (connection::isNoNetworkError(error)) tunnel_.no_network();
  }
}

void UdpRelay::receive(Session& session) {
  const Method& method = *tunnel_.server().method;
  // Reads at most 64 datagrams per event, so one busy session cannot hold the loop.
  for (int i = 0; i < 64; ++i) {
    std::uint8_t* at = buffer_.data() + kHeadroom;
    const ssize_t received = receive_bytes(session.fd_, at, buffer_.size() - kHeadroom);
    if (received <= 0) return;
    auto plain = open_packet(method, tunnel_.server().key, {at, static_cast<std::size_t>(received)});
    if (!plain) {
      log(LogLevel::debug, "datagram from the proxy dropped: {}", plain.error());
      continue;
    }
    tunnel_.server_answered();
    session.last_active_ = Clock::now();
    ++session.answers_;
    Endpoint source;
    const std::size_t address = read_address(*plain, source);
    // read_address returns 0 on an address it cannot parse; the reply still counts as an answer
    // but is not delivered.
    if (address != 0) deliver(session, source, plain->subspan(address));
    if (session.dns_ && session.answered()) {
      // The session now sits in closed_, so the loop stops before touching its socket again.
      close(session.position_);
      return;
    }
  }
}

void UdpRelay::deliver(Session& session, Endpoint source, std::span<const std::uint8_t> payload) {
  std::uint8_t headers[kHeadroom];
  write_udp_headers(source, session.client_, payload, next_id_++, headers);
  const std::size_t total = kHeadroom + payload.size();
  if (total <= static_cast<std::size_t>(tunnel_.mtu())) {
    const PacketPart parts[2] = {{headers, kHeadroom}, {payload.data(), payload.size()}};
    tunnel_.write_packet(parts);
    return;
  }
  // Fragments: the UDP header travels in the first, each carries a multiple of 8 bytes but the last.
  std::uint8_t* body = const_cast<std::uint8_t*>(payload.data()) - kUdpHeaderSize;
  std::memcpy(body, headers + kIpv4HeaderSize, kUdpHeaderSize);
  const std::size_t body_size = payload.size() + kUdpHeaderSize;
  // Fragment offsets must be multiples of 8: an MTU of 1500 with a 20-byte IPv4 header gives (1500
  // - 20) / 8 * 8 = 1480.
  const std::size_t step = (static_cast<std::size_t>(tunnel_.mtu()) - kIpv4HeaderSize) / 8 * 8;
  // A 3000-byte payload makes a 3008-byte body, sent as 1480, 1480 and 48 bytes; every fragment
  // but the last carries the more-fragments flag.
  for (std::size_t offset = 0; offset < body_size; offset += step) {
    const std::size_t size = std::min(step, body_size - offset);
    std::uint8_t fragment[kIpv4HeaderSize];
    write_fragment_header(headers, offset, size, offset + size < body_size, fragment);
    const PacketPart parts[2] = {{fragment, kIpv4HeaderSize}, {body + offset, size}};
    tunnel_.write_packet(parts);
  }
}

void UdpRelay::expire(Clock::time_point now) {
  for (auto it = order_.begin(); it != order_.end();) {
    // Taken before close, which erases the current element.
    const auto next = std::next(it);
    if (now >= (*it)->deadline()) {
      // A query the server never answered is a sign of a dead server, like a failed connection.
      if ((*it)->dns_ && !(*it)->answered()) tunnel_.server_failed((*it)->last_query_);
      close(it);
    }
    it = next;
  }
}

void UdpRelay::close_unless_from(const std::string& source) {
  for (auto it = order_.begin(); it != order_.end();) {
    const auto next = std::next(it);
    // Sessions whose local address is unknown (empty) are kept.
    if (!(*it)->local_.empty() && (*it)->local_ != source) close(it);
    it = next;
  }
}

void UdpRelay::collect() { closed_.clear(); }

void UdpRelay::close(Order::iterator session) {
  (*session)->close_socket();
  sessions_.erase(key_of((*session)->client_));
  // The socket is closed first so no further events arrive; the Session moves to closed_ before
  // its list node is erased.
  closed_.push_back(std::move(*session));
  order_.erase(session);
}

}  // namespace veltrano::tun2socks
