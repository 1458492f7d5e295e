// The tunnel: the TUN device, the userspace TCP/IP stack behind the address translation, and the
// relays that carry each TCP connection and UDP flow through the Shadowsocks server. Everything
// runs on the thread that calls run(); the stack's state is process-wide, so there is one tunnel
// per process.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/connection/sleep_gap.h"
#include "tun2socks/event_loop.h"
#include "tun2socks/flow_table.h"
#include "tun2socks/ipv6_refusal.h"
#include "tun2socks/options.h"
#include "tun2socks/proxy_server.h"
#include "tun2socks/route_watch.h"
#include "tun2socks/server_probe.h"
#include "tun2socks/server_watch.h"
#include "tun2socks/stop_signals.h"
#include "tun2socks/tun_device.h"

struct netif;
struct pbuf;
struct tcp_pcb;
struct ip4_addr;

namespace veltrano::tun2socks {

class TcpRelay;
class UdpRelay;

class Tunnel final : public EventHandler {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves the proxy, creates the TUN device and starts the stack.
  static std::expected<std::unique_ptr<Tunnel>, std::string> create(const Options& options);
  ~Tunnel() override;

  // Serves until a stop signal (StopSignals) or until the device fails; returns the exit status.
  int run();

  // For the relays.
  EventLoop& loop() { return loop_; }
  const ProxyServer& server() const { return server_; }
  FlowTable& flows() { return flows_; }
  int mtu() const { return options_.mtu; }
  // Where a relay receives and decrypts the server's bytes; shared, as one relay runs at a time.
  std::vector<std::uint8_t>& receive_buffer() { return receive_buffer_; }
  std::chrono::milliseconds udp_timeout() const { return options_.udp_timeout; }
  // Flushed once the current batch of packets from the device has been read.
  void mark_dirty(TcpRelay* relay) { dirty_.push_back(relay); }
  // Deleted once the current events have been dispatched.
  void retire(TcpRelay* relay) { retired_.push_back(relay); }
  void write_packet(std::span<const PacketPart> parts);
  // What the relays learn of the server (see ServerWatch); a change in whether it answers is
  // written on standard output as a status line.
  void server_failed(Clock::time_point attempted);
  void server_closed_before_reply(Endpoint destination);
  void server_answered();
  // A send toward the server failed with no network (connection::isNoNetworkError).
  void no_network();

 private:
  Tunnel(Options options, ProxyServer server, EventLoop loop, std::size_t descriptor_limit);
  bool start_stack();
  void on_event(std::uint32_t events) override;  // the device is readable
  void handle_packet(std::uint8_t* data, std::size_t size);
  void refuse_ipv6(std::span<const std::uint8_t> packet);
  void handle_tcp(std::uint8_t* data, std::size_t size, const struct ParsedPacket& parsed);
  void after_dispatch();
  // Collects the probes' results, starts the next probe and writes the watch's verdict.
  void watch_server(Clock::time_point now);
  // After an address or route changed: resets the relays that no longer leave by the way out
  // toward the server (RouteWatch).
  void follow_network_change();
  int next_timeout() const;

  static signed char output(netif* stack, pbuf* packet, const ip4_addr* next_hop);
  static signed char accept(void* arg, tcp_pcb* pcb, signed char error);

  Options options_;
  ProxyServer server_;
  EventLoop loop_;
  std::unique_ptr<StopSignals> signals_;
  std::optional<TunDevice> device_;
  std::size_t descriptor_limit_;
  std::unique_ptr<netif> netif_;
  tcp_pcb* listener_ = nullptr;
  FlowTable flows_;
  std::unique_ptr<UdpRelay> udp_;
  std::unique_ptr<RouteWatch> route_watch_;
  ServerWatch server_watch_;
  connection::SleepGap sleep_gap_;
  std::vector<std::unique_ptr<ServerProbe>> probes_;
  Ipv6Refusal ipv6_refusal_;
  std::unordered_set<TcpRelay*> relays_;  // every live relay, for shutdown
  std::vector<TcpRelay*> dirty_;
  std::vector<TcpRelay*> retired_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> output_buffer_;
  std::vector<std::uint8_t> receive_buffer_;
  Clock::time_point next_sweep_{};
  bool released_memory_ = false;  // connections were freed since the last sweep
  bool device_failed_ = false;
};

}  // namespace veltrano::tun2socks
