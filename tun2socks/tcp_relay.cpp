/*
 * Relays one TCP connection from the stack through an encrypted stream to the proxy server.
 * Upstream, on_recv appends client bytes to plain_up_ and marks the relay dirty; flush encrypts
 * them into up_, and send_upstream writes them to the socket, reopening the stack's window only
 * once everything is sent. Downstream, pump_downstream reads, decrypts and writes into the stack's
 * send buffer, keeping any remainder in held_. Each way out, through finish_if_done, abort or
 * fail, ends in retire, which releases the flow and hands the relay to the tunnel.
 */
#include "tun2socks/tcp_relay.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/connection/server_silence.h"
#include "backend/network/route_lookup.h"
#include "lwip/tcp.h"
#include "tun2socks/log.h"
#include "tun2socks/proxy_server.h"
#include "tun2socks/socket_io.h"
#include "tun2socks/tunnel.h"

namespace veltrano::tun2socks {

TcpRelay::TcpRelay(Tunnel& tunnel, tcp_pcb* pcb, Flow& flow)
    : tunnel_(tunnel),
      pcb_(pcb),
      flow_(&flow),
      encoder_(*tunnel.server().method, tunnel.server().key),
      decoder_(*tunnel.server().method, tunnel.server().key) {
  // The relay is the callback argument, so each static callback gets it back from arg.
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpRelay::on_recv);
  tcp_sent(pcb_, &TcpRelay::on_sent);
  tcp_err(pcb_, &TcpRelay::on_error);
  // Nagle is off so small writes to the client go out at once.
  tcp_nagle_disable(pcb_);
  plain_up_.resize(kIpv4AddressSize);
  write_address(flow.remote, plain_up_.data());
}

TcpRelay::~TcpRelay() = default;

void TcpRelay::start() {
  auto fd = open_proxy_socket(tunnel_.server(), SOCK_STREAM);
  if (!fd) {
    log(LogLevel::warn, "{}", fd.error().text);
    if (connection::isNoNetworkError(fd.error().error)) tunnel_.no_network();
    abort("no outbound socket");
    return;
  }
  fd_ = *fd;
  // The local address is kept so reset_unless_from can compare it when the way out toward the
  // server changes.
  local_ = network::localAddressOf(fd_);
  connect_started_ = std::chrono::steady_clock::now();
  interest_ = kWritable;
  tunnel_.loop().add(fd_, interest_, this);
}

signed char TcpRelay::on_recv(void* arg, tcp_pcb*, pbuf* data, signed char error) {
  auto* self = static_cast<TcpRelay*>(arg);
  // A null pbuf is how lwIP reports that the client sent FIN.
  if (data == nullptr) {
    self->client_eof_ = true;
  } else {
    // Data is copied only on ERR_OK; the pbuf is freed in every case, since returning ERR_OK means
    // the callback took it.
    if (error == ERR_OK) {
      const std::size_t at = self->plain_up_.size();
      self->plain_up_.resize(at + data->tot_len);
      pbuf_copy_partial(data, self->plain_up_.data() + at, data->tot_len, 0);
      // These bytes are not acknowledged to the stack yet; send_upstream calls tcp_recved once
      // they are in the socket, which is the upstream flow control.
      self->unacked_ += data->tot_len;
    }
    pbuf_free(data);
  }
  // dirty_ keeps the relay marked only once per batch; flush clears it.
  if (!self->dirty_) {
    self->dirty_ = true;
    self->tunnel_.mark_dirty(self);
  }
  return ERR_OK;
}

signed char TcpRelay::on_sent(void* arg, tcp_pcb*, std::uint16_t) {
  auto* self = static_cast<TcpRelay*>(arg);
  self->pump_downstream();
  // ERR_ABRT tells the stack the connection is gone; it must be only after tcp_abort, since a
  // connection closed with tcp_close still lives on in the stack.
  return self->pcb_aborted_ ? ERR_ABRT : ERR_OK;
}

void TcpRelay::on_error(void* arg, signed char error) {
  auto* self = static_cast<TcpRelay*>(arg);
  self->pcb_ = nullptr;  // already freed by the stack
  log(LogLevel::debug, "client connection ended by the stack ({})", static_cast<int>(error));
  self->close_socket();
  self->retire();
}

void TcpRelay::flush() {
  dirty_ = false;
  // Client bytes that arrive before the connect completes stay in plain_up_; on_event calls flush
  // once the connect succeeds.
  if (retired_ || connecting_) return;
  if (!plain_up_.empty()) {
    const std::size_t at = up_.size();
    // The buffer grows to the encoder's upper bound, then shrinks to what encode actually wrote.
    up_.resize(at + encoder_.max_output(plain_up_.size()));
    up_.resize(at + encoder_.encode(plain_up_, up_.data() + at));
    plain_up_ = {};
  }
  send_upstream();
}

void TcpRelay::send_upstream() {
  while (up_head_ < up_.size()) {
    const ssize_t sent = send_bytes(fd_, up_.data() + up_head_, up_.size() - up_head_);
    if (sent > 0) {
      up_head_ += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = socket_error();
    // When the socket is full the loop stops; update_interest then asks for writability, so
    // on_event resumes the send.
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (error == EINTR) continue;
    fail("the proxy connection failed while sending", error);
    return;
  }
  if (up_head_ == up_.size()) {
    up_ = {};  // a connection that sent a burst does not keep its peak
    up_head_ = 0;
    while (unacked_ > 0 && pcb_ != nullptr) {
      // tcp_recved takes a 16-bit length, so larger totals go in pieces: 70000 unacked bytes
      // become 65535, then 4465.
      const auto part = static_cast<std::uint16_t>(std::min<std::size_t>(unacked_, 0xFFFF));
      tcp_recved(pcb_, part);
      unacked_ -= part;
    }
    // FIN goes to the server only after every client byte has been sent.
    if (client_eof_ && plain_up_.empty() && !upstream_shut_) {
      shutdown_sending(fd_);
      upstream_shut_ = true;
    }
  }
  update_interest();
  finish_if_done();
}

void TcpRelay::pump_downstream() {
  if (retired_ || pcb_ == nullptr || connecting_) return;
  // The server's bytes are received and decrypted in the loop's one receive buffer; only what the
  // client cannot take yet and an incomplete chunk are held by the connection between pumps.
  std::vector<std::uint8_t>& buffer = tunnel_.receive_buffer();
  const std::size_t capacity = 2 * (decoder_.max_step() + 2 + 2 * kTagSize);
  // The capacity depends only on the cipher, so the shared buffer grows once and is then reused by
  // every relay.
  if (buffer.size() < capacity) buffer.resize(capacity);
  std::uint8_t* const data = buffer.data();
  // hold moved the kept bytes to offset 0, so copying them to the start of the buffer makes
  // down_head_, down_tail_, plain_at_ and plain_end_ valid again.
  if (!held_.empty()) std::memcpy(data, held_.data(), held_.size());
  for (;;) {
    // Pending plaintext is written first; when the client's send buffer is full, the loop stops
    // before reading more from the socket, which is the downstream flow control.
    if (!write_to_client(data)) break;
    auto step = decoder_.next({data + down_head_, down_tail_ - down_head_});
    if (!step) {
      log(LogLevel::error, "the proxy sent an invalid stream: {}", step.error());
      abort("invalid stream from the proxy");
      return;
    }
    // A decoded step leaves its plaintext inside the buffer itself at plain_offset; the next pass
    // writes it to the client.
    if (step->consumed > 0) {
      plain_at_ = down_head_ + step->plain_offset;
      plain_end_ = plain_at_ + step->plain_size;
      down_head_ += step->consumed;
      continue;
    }
    // With no complete chunk left, the partial one moves to the start to make room for the next
    // read.
    if (down_head_ > 0) {
      std::memmove(data, data + down_head_, down_tail_ - down_head_);
      down_tail_ -= down_head_;
      plain_at_ = plain_end_ = down_head_ = 0;
    }
    if (server_eof_) {
      // Bytes left at EOF form an incomplete chunk, which cannot be decrypted.
      if (down_tail_ > 0) {
        abort("the proxy closed the connection in the middle of a chunk");
        return;
      }
      if (!client_fin_sent_) {
        // tcp_shutdown with shut_rx 0 and shut_tx 1 sends FIN to the client while still taking its
        // data.
        tcp_shutdown(pcb_, 0, 1);
        client_fin_sent_ = true;
      }
      break;
    }
    const ssize_t received = receive_bytes(fd_, data + down_tail_, capacity - down_tail_);
    if (received > 0) {
      replied_ = true;
      tunnel_.server_answered();  // any byte, on any connection, is a sign of life
      down_tail_ += static_cast<std::size_t>(received);
      continue;
    }
    if (received == 0) {
      // An EOF before any byte is reported with its destination, so one refusing destination can
      // be told apart from a silent server.
      if (!replied_) tunnel_.server_closed_before_reply(flow_->remote);
      server_eof_ = true;
      continue;
    }
    const int error = socket_error();
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (error == EINTR) continue;
    fail("the proxy connection failed while receiving", error);
    return;
  }
  hold(data);
  // tcp_output sends the queued writes now instead of waiting for the stack's timers.
  if (pcb_ != nullptr) tcp_output(pcb_);
  update_interest();
  finish_if_done();
}

bool TcpRelay::write_to_client(const std::uint8_t* data) {
  while (plain_at_ < plain_end_) {
    // tcp_write takes a 16-bit length, so each write is capped at 0xFFFF as well as by the free
    // send buffer.
    const std::size_t room = std::min<std::size_t>({std::size_t{tcp_sndbuf(pcb_)}, plain_end_ - plain_at_, std::size_t{0xFFFF}});
    // Writing stops 4 entries short of TCP_SND_QUEUELEN; the rest waits until on_sent pumps again.
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 4) return false;
    // TCP_WRITE_FLAG_COPY makes lwIP copy the bytes, since the shared receive buffer is
    // overwritten by the next pump.
    if (tcp_write(pcb_, data + plain_at_, static_cast<std::uint16_t>(room), TCP_WRITE_FLAG_COPY) != ERR_OK) return false;
    plain_at_ += room;
  }
  return true;
}

void TcpRelay::hold(const std::uint8_t* data) {
  // Keeps everything from the first byte still needed: undelivered plaintext if there is any,
  // otherwise the undecoded bytes. For example, plain_at_=10, plain_end_=30, down_head_=30,
  // down_tail_=50 keeps bytes 10 to 50, giving plain_at_ 0, plain_end_ 20, down_head_ 20 and
  // down_tail_ 40.
  const std::size_t from = plain_at_ < plain_end_ ? plain_at_ : down_head_;
  held_ = std::vector<std::uint8_t>(data + from, data + down_tail_);  // empty: nothing kept allocated
  plain_at_ = plain_at_ < plain_end_ ? plain_at_ - from : 0;
  plain_end_ = plain_end_ > from ? plain_end_ - from : 0;
  down_head_ -= from;
  down_tail_ -= from;
}

void TcpRelay::on_event(std::uint32_t events) {
  if (retired_) return;
  if (connecting_) {
    // The connect's outcome is read from SO_ERROR, and any error fails it even when events holds
    // no kFailed.
    const int error = pending_error(fd_);
    if (error != 0) {
      log(LogLevel::info, "cannot connect to the proxy: {}", socket_error_text(error));
      fail("no proxy connection", error);
      return;
    }
    // No error yet and no writability means the connect is still under way.
    if ((events & (kWritable | kFailed | kHungUp)) == 0) return;
    connecting_ = false;
    flush();
    if (!retired_) pump_downstream();
    return;
  }
  // kFailed is checked first, so a broken socket is neither written nor read.
  if (events & kFailed) {
    const int error = pending_error(fd_);
    fail("the proxy connection failed", error);
    return;
  }
  if (events & kWritable) send_upstream();
  if (!retired_ && (events & (kReadable | kHungUp))) pump_downstream();
}

void TcpRelay::update_interest() {
  if (fd_ < 0 || retired_) return;
  std::uint32_t want = 0;
  // Writability is wanted while connecting, since it signals the end of the connect, and while
  // encrypted bytes remain unsent.
  if (connecting_ || up_head_ < up_.size()) want |= kWritable;
  // Reading waits while decrypted bytes still wait for the client, so a full send buffer stops
  // reads from the socket.
  if (!connecting_ && !server_eof_ && plain_at_ == plain_end_) want |= kReadable;
  if (want != interest_) {
    interest_ = want;
    tunnel_.loop().modify(fd_, want, this);
  }
}

void TcpRelay::finish_if_done() {
  if (retired_) return;
  // The socket is closed as soon as both of its directions are done, even while the client side is
  // still draining.
  if (server_eof_ && upstream_shut_) close_socket();
  // Retiring needs all four: server EOF, FIN sent to the client, client EOF and FIN sent to the
  // server.
  if (!(server_eof_ && client_fin_sent_ && client_eof_ && upstream_shut_)) return;
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    // Callbacks are cleared before closing, so the stack can no longer call into this relay.
    detach_pcb();
    // When tcp_close fails, the connection is aborted instead, and abort_pcb sets pcb_aborted_ so
    // on_sent returns ERR_ABRT.
    if (tcp_close(pcb) != ERR_OK) abort_pcb(pcb);
  }
  retire();
}

void TcpRelay::abort(const char* reason) {
  if (retired_) return;
  log(LogLevel::debug, "connection reset: {}", reason);
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = pcb_;
    detach_pcb();
    abort_pcb(pcb);
  }
  close_socket();
  retire();
}

void TcpRelay::fail(const char* reason, int error) {
  if (connection::isNoNetworkError(error)) {
    tunnel_.no_network();  // no way out toward the server: no sign of it
  } else if (!replied_) {
    // A connect that failed leaves the server silent since it was made.
    tunnel_.server_failed(connecting_ ? connect_started_ : std::chrono::steady_clock::now());
  }
  abort(reason);
}

void TcpRelay::check_connect_deadline(std::chrono::steady_clock::time_point now) {
  // Error 0 marks a deadline; since connecting_ is still true, fail dates the server failure from
  // connect_started_.
  if (connecting_ && !retired_ && fd_ >= 0 && now - connect_started_ >= connection::kRelayConnectDeadline) {
    fail("the proxy did not accept the connection in time", 0);
  }
}

void TcpRelay::reset_unless_from(const std::string& source) {
  // An empty local_ means the address was not known, so the relay is left alone.
  if (!local_.empty() && local_ != source) abort("the way out toward the server changed");
}

void TcpRelay::detach_pcb() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
}

void TcpRelay::abort_pcb(tcp_pcb* pcb) {
  tcp_abort(pcb);
  // Recorded so that on_sent, when it is the caller, returns ERR_ABRT after tcp_abort.
  pcb_aborted_ = true;
}

void TcpRelay::close_socket() {
  if (fd_ < 0) return;
  tunnel_.loop().remove(fd_);
  destroy_socket(fd_);
  fd_ = -1;
}

void TcpRelay::retire() {
  // retire is reached from on_error, abort and finish_if_done; the flag makes it run only once.
  if (retired_) return;
  retired_ = true;
  close_socket();
  tunnel_.flows().release(*flow_, FlowTable::Clock::now());
  tunnel_.retire(this);
}

}  // namespace veltrano::tun2socks
