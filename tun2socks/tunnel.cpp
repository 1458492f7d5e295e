/*
 * Carries the TUN device's traffic through an lwIP stack. create builds the parts in a fixed
 * order: loop, proxy address, signals, device, then stack. Inbound TCP segments are rewritten so
 * that every flow reaches one listener, told apart by its virtual peer; accepted connections
 * become TcpRelay objects. output reverses the rewrite through the same flow table before writing
 * to the device, while UDP goes to a UdpRelay. After each dispatch, after_dispatch runs the
 * stack's timers, flushes and deletes relays, sweeps expiries once a second, and feeds
 * ServerWatch, whose changes are logged and printed on stdout.
 */
#include "tun2socks/tunnel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "backend/network/route_lookup.h"
#include "tun2socks/descriptor_limit.h"
#include "tun2socks/heap_trim.h"
#include "tun2socks/ipv6_refusal.h"
#include "tun2socks/log.h"
#include "tun2socks/packet.h"
#include "tun2socks/tcp_relay.h"
#include "tun2socks/udp_relay.h"

namespace veltrano::tun2socks {
namespace {

// Caps the packets read per readiness event, so a steady flood still lets the loop return to
// timers and other sockets.
constexpr int kReadBatch = 256;
// How often after_dispatch expires flows and UDP sessions, checks connect deadlines and trims the
// heap.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// The loop wakes at least this often (milliseconds); more often while the server is suspect, so
// that the probes go out and the verdict is written on time, not up to a second late.
constexpr std::uint32_t kIdleWake = 1000;
constexpr std::uint32_t kSuspectWake = 250;

// Turns a ServerWatch change into a log line and a fixed line on stdout, flushed at once;
// Change::none prints nothing.
void report(ServerWatch::Change change) {
  if (change == ServerWatch::Change::none) return;
  const bool unresponsive = change == ServerWatch::Change::unresponsive;
  log(unresponsive ? LogLevel::error : LogLevel::info, "{}",
      unresponsive ? "the server does not answer: nothing came from it since a failure, and probes failed" : "the server answers again");
  fmt::print(stdout, "{}\n", unresponsive ? connection::kServerUnresponsiveLine : connection::kServerAnsweringLine);
  std::fflush(stdout);
}

// lwIP keeps addresses in network order, so the host-order value is byte-swapped on a
// little-endian machine.
ip4_addr_t lwip_address(std::uint32_t host_order) {
  ip4_addr_t address;
  address.addr = lwip_htonl(host_order);
  return address;
}

}  // namespace

std::expected<std::unique_ptr<Tunnel>, std::string> Tunnel::create(const Options& options) {
  // Raised first; the limit it returns later sizes the UDP session cap in start_stack.
  const std::size_t descriptor_limit = raise_descriptor_limit();
  // The loop first: on Windows it starts Winsock, which resolving the proxy needs.
  auto loop = EventLoop::create();
  if (!loop) return std::unexpected(loop.error());
  auto server = resolve_proxy(options);
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<Tunnel> tunnel(new Tunnel(options, std::move(*server), std::move(*loop), descriptor_limit));
  // The signals are taken over before the device exists, as it goes away only with the process.
  auto signals = StopSignals::start(tunnel->loop_);
  if (!signals) return std::unexpected(signals.error());
  tunnel->signals_ = std::move(*signals);
  auto device = TunDevice::open(options.device, options.mtu);
  if (!device) return std::unexpected(device.error());
  tunnel->device_.emplace(std::move(*device));
  if (!tunnel->start_stack()) return std::unexpected(std::string("cannot start the TCP/IP stack"));
  return tunnel;
}

Tunnel::Tunnel(Options options, ProxyServer server, EventLoop loop, std::size_t descriptor_limit)
    : options_(std::move(options)),
      server_(std::move(server)),
      loop_(std::move(loop)),
      descriptor_limit_(descriptor_limit),
      read_buffer_(65536),
      output_buffer_(65536) {}

Tunnel::~Tunnel() {
  for (TcpRelay* relay : relays_) delete relay;
  probes_.clear();
  udp_.reset();
  if (listener_ != nullptr) tcp_close(listener_);
  if (netif_) netif_remove(netif_.get());
}

bool Tunnel::start_stack() {
  lwip_init();
  netif_ = std::make_unique<netif>();
  const ip4_addr_t address = lwip_address(kStackAddress);
  const ip4_addr_t netmask = lwip_address(kStackNetmask);
  const ip4_addr_t gateway = lwip_address(0);
  // A captureless lambda converts to lwIP's plain function pointer; it reaches the options through
  // stack->state, which netif_add sets to this.
  auto init = [](netif* stack) -> err_t {
    stack->name[0] = 't';
    stack->name[1] = 'n';
    stack->output = &Tunnel::output;
    // The stack's MTU is the -mtu option, narrowed to 16 bits.
    stack->mtu = static_cast<std::uint16_t>(static_cast<Tunnel*>(stack->state)->options_.mtu);
    return ERR_OK;
  };
  if (netif_add(netif_.get(), &address, &netmask, &gateway, this, init, ip4_input) == nullptr) return false;
  netif_set_default(netif_.get());
  netif_set_link_up(netif_.get());
  netif_set_up(netif_.get());

  tcp_pcb* pcb = tcp_new();
  if (pcb == nullptr) return false;
  // One listener on any address at kStackPort takes every TCP flow, because handle_tcp points each
  // inbound segment at kStackAddress:kStackPort.
  if (tcp_bind(pcb, IP_ADDR_ANY, kStackPort) != ERR_OK) {
    tcp_abort(pcb);
    return false;
  }
  listener_ = tcp_listen(pcb);
  if (listener_ == nullptr) return false;
  tcp_arg(listener_, this);
  tcp_accept(listener_, &Tunnel::accept);

  udp_ = std::make_unique<UdpRelay>(*this, udp_session_cap(descriptor_limit_));
  // Marked sockets follow the machine's default route, which a change of network moves; sockets
  // bound to an interface stay on it whatever happens.
  if (outbound_follows_routes(server_) && !server_.host.empty()) {
    auto watch = RouteWatch::start(loop_, [this] { follow_network_change(); });
    if (!watch) {
      log(LogLevel::warn, "changes of network are not followed: {}", watch.error());
    } else {
      route_watch_ = std::move(*watch);
    }
  }
  // Packets are handed to the stack only once the netif, listener and UDP relay all exist.
  return device_->watch(loop_, this);
}

int Tunnel::run() {
  log(LogLevel::info, "serving {} (MTU {})", options_.device, options_.mtu);
  while (!signals_->requested() && !device_failed_) {
    loop_.run_once(next_timeout());
    after_dispatch();
  }
  // Every relay is aborted, then after_dispatch runs once more so whatever the aborts left is
  // flushed and collected, as inside the loop.
  for (TcpRelay* relay : relays_) relay->abort("shutting down");
  after_dispatch();
  if (device_failed_) {
    log(LogLevel::error, "the TUN device {} failed; stopping", options_.device);
    return 1;
  }
  log(LogLevel::info, "stopped");
  return 0;
}

// Sleeps until the stack's next timer, but at most 1000 ms, or 250 ms while suspect; a timer due
// in 600 ms while suspect gives 250.
int Tunnel::next_timeout() const {
  const std::uint32_t stack = sys_timeouts_sleeptime();
  const std::uint32_t limit = server_watch_.suspect() ? kSuspectWake : kIdleWake;
  return static_cast<int>(std::min(stack, limit));
}

void Tunnel::after_dispatch() {
  sys_check_timeouts();
  // Indexes stay valid if a flush grows dirty_, and entries added during the flush are flushed in
  // the same pass.
  for (std::size_t i = 0; i < dirty_.size(); ++i) dirty_[i]->flush();
  dirty_.clear();
  // Relays are deleted here, after dispatch. Any deletion marks freed memory, so the next sweep
  // trims the heap.
  for (TcpRelay* relay : retired_) {
    relays_.erase(relay);
    delete relay;
  }
  released_memory_ = released_memory_ || !retired_.empty();
  retired_.clear();
  udp_->collect();
  const auto now = Clock::now();
  // At most once per kSweepInterval: after a sweep, dispatches at 0.2 s and 0.9 s skip this block,
  // and the first at or past 1 s runs it.
  if (now >= next_sweep_) {
    next_sweep_ = now + kSweepInterval;
    flows_.expire(now);
    udp_->expire(now);
    for (TcpRelay* relay : relays_) relay->check_connect_deadline(now);
    if (released_memory_) release_free_heap();
    released_memory_ = false;
  }
  // Runs after every dispatch, not only on sweeps, so a verdict is written at the next wake.
  watch_server(now);
}

void Tunnel::follow_network_change() {
  const network::Path path = network::pathTo(server_.host, server_.mark);
  // With no way out now the old one may come back (a link that drops for a moment): the relays
  // wait for it.
  if (!path.routed || path.source.empty()) return;
  // Relays and UDP sessions whose source differs from the new route's are reset or closed; those
  // already on it stay.
  for (TcpRelay* relay : relays_) relay->reset_unless_from(path.source);
  udp_->close_unless_from(path.source);
}

void Tunnel::watch_server(Clock::time_point now) {
  // A clock gap means the machine slept; silence across it is not the server's, so the watch
  // restarts.
  if (sleep_gap_.slept(connection::readWakeClocks())) {
    log(LogLevel::info, "resumed from sleep: the server's silence counts afresh");
    server_watch_.restart(now);
  }
  // Each finished probe is reported once and then erased; pending probes stay. A failed probe
  // passes its start time, so the watch can weigh when it began.
  std::erase_if(probes_, [&](const std::unique_ptr<ServerProbe>& probe) {
    switch (probe->result(now)) {
      case ServerProbe::Result::pending: return false;
      case ServerProbe::Result::connected: report(server_watch_.answered(now)); break;
      case ServerProbe::Result::failed: report(server_watch_.probe_failed(probe->started(), now)); break;
      case ServerProbe::Result::no_network: no_network(); break;
    }
    return true;
  });
  // With no relays there is no traffic to stall, so only time passes; with relays, stalled lets
  // the watch see bytes that stopped.
  report(relays_.empty() ? server_watch_.tick(now) : server_watch_.stalled(now));
  if (!server_watch_.probe_due(now)) return;
  log(LogLevel::info, "the server is suspect; probing it");
  auto probe = ServerProbe::start(loop_, server_, now);
  if (!probe) {
    log(LogLevel::info, "no probe of the server: {}", probe.error().text);
    // A start failing for lack of network restarts the watch, as a no_network result does; other
    // errors are only logged.
    if (connection::isNoNetworkError(probe.error().error)) no_network();
    return;
  }
  probes_.push_back(std::move(*probe));
}

void Tunnel::on_event(std::uint32_t events) {
  // An error or hang-up stops run's loop through device_failed_.
  if (events & (kFailed | kHungUp)) {
    device_failed_ = true;
    return;
  }
  // read returns 0 when nothing waits, which ends the batch; -1 marks the device failed.
  for (int i = 0; i < kReadBatch; ++i) {
    const long size = device_->read(read_buffer_);
    if (size > 0) {
      handle_packet(read_buffer_.data(), static_cast<std::size_t>(size));
      continue;
    }
    if (size < 0) device_failed_ = true;
    break;
  }
}

void Tunnel::handle_packet(std::uint8_t* data, std::size_t size) {
  ParsedPacket parsed;
  if (!parse_packet({data, size}, parsed)) {
    // ICMP and IPv4 fragments are not carried; IPv6 is not either, but it is answered.
    if (is_ipv6({data, size})) refuse_ipv6({data, size});
    return;
  }
  if (parsed.protocol == kProtocolTcp) {
    handle_tcp(data, parsed.total_size, parsed);
  } else {
    // The last argument is the payload's offset, past the IP and UDP headers.
    udp_->send(parsed.source, parsed.destination, {data, parsed.total_size}, parsed.header_size + kUdpHeaderSize);
  }
}

void Tunnel::refuse_ipv6(std::span<const std::uint8_t> packet) {
  const auto answer = ipv6_refusal_.answer(packet, Clock::now());
  if (answer.empty()) return;
  const PacketPart part{answer.data(), answer.size()};
  write_packet({&part, 1});
}

void Tunnel::handle_tcp(std::uint8_t* data, std::size_t size, const ParsedPacket& parsed) {
  // Only SYN without ACK opens a flow: a SYN-ACK or a plain ACK from an unknown pair is dropped.
  const bool opening = (parsed.tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn;
  Flow* flow = flows_.find(parsed.source, parsed.destination);
  // A new SYN on a released flow opens a fresh flow, so a reused address pair starts a new
  // connection.
  if (flow == nullptr || (flow->released && opening)) {
    if (!opening) return;  // not ours: nothing to translate it to
    flow = flows_.open(parsed.source, parsed.destination, Clock::now());
    if (flow == nullptr) return;
  }
  // The source becomes the flow's virtual peer and the destination the single listener, so the
  // stack sees every flow as a connection to kStackAddress:kStackPort.
  rewrite_endpoints({data, size}, parsed, flow->virtual_peer, {kStackAddress, kStackPort});
  pbuf* packet = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(size), PBUF_RAM);
  if (packet == nullptr) return;
  pbuf_take(packet, data, static_cast<std::uint16_t>(size));
  // On success the stack owns the pbuf; on error it is freed here.
  if (netif_->input(packet, netif_.get()) != ERR_OK) pbuf_free(packet);
}

signed char Tunnel::output(netif* stack, pbuf* packet, const ip4_addr*) {
  auto* self = static_cast<Tunnel*>(stack->state);
  std::uint8_t* data = static_cast<std::uint8_t*>(packet->payload);
  const std::size_t size = packet->tot_len;
  // A chained pbuf is copied into output_buffer_, so parsing sees one contiguous packet.
  if (packet->next != nullptr) {
    pbuf_copy_partial(packet, self->output_buffer_.data(), packet->tot_len, 0);
    data = self->output_buffer_.data();
  }
  ParsedPacket parsed;
  // Anything other than TCP toward a known virtual peer is dropped, yet still reported to the
  // stack as ERR_OK.
  if (!parse_packet({data, size}, parsed) || parsed.protocol != kProtocolTcp) return ERR_OK;
  const Flow* flow = self->flows_.find_virtual(parsed.destination);
  if (flow == nullptr) return ERR_OK;
  // The stack keeps the segment for retransmission: rewrite a copy of the headers only.
  std::uint8_t headers[120];
  const std::size_t header_size = parsed.header_size + parsed.transport_size;
  std::memcpy(headers, data, header_size);
  // Reverses handle_tcp's rewrite, so the client sees the remote endpoint it addressed.
  rewrite_endpoints({headers, header_size}, parsed, flow->remote, flow->client);
  // The rewritten headers go first, then the payload straight from the stack's own buffer.
  const PacketPart parts[2] = {{headers, header_size}, {data + header_size, parsed.total_size - header_size}};
  self->write_packet(parts);
  return ERR_OK;
}

signed char Tunnel::accept(void* arg, tcp_pcb* pcb, signed char error) {
  auto* self = static_cast<Tunnel*>(arg);
  // The accepted pcb's remote address is the virtual peer set in handle_tcp, which leads back to
  // the flow. An unknown peer is aborted, and returning ERR_ABRT tells lwIP that the pcb is gone.
  if (error != ERR_OK || pcb == nullptr) return ERR_VAL;
  const Endpoint peer{lwip_ntohl(ip_2_ip4(&pcb->remote_ip)->addr), pcb->remote_port};
  Flow* flow = self->flows_.find_virtual(peer);
  if (flow == nullptr) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  flow->accepted = true;
  auto* relay = new TcpRelay(*self, pcb, *flow);
  self->relays_.insert(relay);
  relay->start();
  // start may abort the pcb, and lwIP then needs ERR_ABRT back.
  return relay->pcb_aborted() ? ERR_ABRT : ERR_OK;
}


void Tunnel::server_failed(Clock::time_point attempted) { report(server_watch_.failed(attempted, Clock::now())); }

void Tunnel::server_closed_before_reply(Endpoint destination) {
  // The key puts the address above the low 16 bits and the port in them, so 0x0A000001:80 becomes
  // 0x0A000001 << 16 | 80.
  report(server_watch_.closed_before_reply(std::uint64_t{destination.address} << 16 | destination.port, Clock::now()));
}

void Tunnel::server_answered() { report(server_watch_.received(Clock::now())); }

void Tunnel::no_network() {
  if (server_watch_.suspect()) log(LogLevel::info, "no network toward the server: its silence so far does not count");
  // Restarts even when not suspect, so failures seen so far stop counting.
  server_watch_.restart(Clock::now());
}

void Tunnel::write_packet(std::span<const PacketPart> parts) { device_->write(parts); }

}  // namespace veltrano::tun2socks
