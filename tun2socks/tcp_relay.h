// One TCP connection of an application, accepted by the stack, carried to the Shadowsocks server
// over an outbound socket. Flow control both ways: the stack's receive window stays closed until
// the client's bytes are in the socket, and the socket is not read while the stack's send buffer
// is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tun2socks/cipher.h"
#include "tun2socks/event_loop.h"
#include "tun2socks/flow_table.h"

struct tcp_pcb;
struct pbuf;

namespace veltrano::tun2socks {

class Tunnel;

class TcpRelay final : public EventHandler {
 public:
  TcpRelay(Tunnel& tunnel, tcp_pcb* pcb, Flow& flow);
  ~TcpRelay() override;

  // Starts the outbound connection; the client is reset when it cannot be opened.
  void start();
  // Encrypts what the client sent since the last flush and sends it on.
  void flush();
  // Resets the client and drops the connection (used at shutdown, too).
  void abort(const char* reason);
  // Drops the connection after the server's side of it failed; a failure before any reply counts
  // against the server, unless it found no network. `error`: the errno value of the failure, 0
  // when there is none (a deadline).
  void fail(const char* reason, int error);
  // Fails the connection when the server has not accepted it within kRelayConnectDeadline: the
  // kernel would go on resending the SYN for two minutes.
  void check_connect_deadline(std::chrono::steady_clock::time_point now);
  // Resets the client when the socket leaves from another address than `source`, the one the way
  // out toward the server takes now: a TCP connection cannot move, and the application connects
  // again at once instead of waiting on a connection that will never be answered.
  void reset_unless_from(const std::string& source);
  void on_event(std::uint32_t events) override;
  // The stack's connection was aborted (it is gone; a callback of it must return ERR_ABRT).
  bool pcb_aborted() const { return pcb_aborted_; }

 private:
  static signed char on_recv(void* arg, tcp_pcb* pcb, pbuf* data, signed char error);
  static signed char on_sent(void* arg, tcp_pcb* pcb, std::uint16_t size);
  static void on_error(void* arg, signed char error);

  void send_upstream();
  void pump_downstream();
  // Passes decrypted bytes to the client while its send buffer has room; false when it is full.
  bool write_to_client(const std::uint8_t* data);
  // Keeps what is left of the receive buffer `data` in held_.
  void hold(const std::uint8_t* data);
  void update_interest();
  void finish_if_done();
  void close_socket();
  void detach_pcb();
  void abort_pcb(tcp_pcb* pcb);
  void retire();

  Tunnel& tunnel_;
  tcp_pcb* pcb_;
  Flow* flow_;
  int fd_ = -1;
  std::string local_;  // the address the socket leaves from
  std::uint32_t interest_ = 0;
  bool connecting_ = true;
  std::chrono::steady_clock::time_point connect_started_{};
  StreamEncoder encoder_;
  StreamDecoder decoder_;

  std::vector<std::uint8_t> plain_up_;  // from the client, not yet encrypted (starts with the target)
  std::vector<std::uint8_t> up_;        // encrypted, not yet in the socket
  std::size_t up_head_ = 0;
  std::size_t unacked_ = 0;             // client bytes taken from the stack's window

  // From the server, kept between pumps: [down_head_, down_tail_) still encrypted, and decrypted
  // bytes [plain_at_, plain_end_) the client has not taken yet. Empty when everything was passed on.
  std::vector<std::uint8_t> held_;
  std::size_t down_head_ = 0;
  std::size_t down_tail_ = 0;
  std::size_t plain_at_ = 0;
  std::size_t plain_end_ = 0;

  bool dirty_ = false;
  bool client_eof_ = false;
  bool upstream_shut_ = false;
  bool server_eof_ = false;
  bool client_fin_sent_ = false;
  bool retired_ = false;
  bool pcb_aborted_ = false;
  bool replied_ = false;  // the server sent something on this connection
};

}  // namespace veltrano::tun2socks
