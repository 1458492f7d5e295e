#include "engine/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <cstring>

namespace veltrano::engine {
namespace {

// Packets from the adapter per batch: several of the kernel's TCP super-packets (up to 45
// segments each), so that one wake-up fills several GSO messages in one sendmmsg and the calls made
// once per batch (a read that finds the adapter empty, a look at the socket) are spread thin.
constexpr std::size_t kBatchSize = 256;
// Datagrams from the network per batch: all that one receive call brought (8 messages of up to 64
// coalesced datagrams each), so that they reach the adapter as full super-packets.
constexpr std::size_t kDatagramBatchSize = 512;
constexpr std::size_t kMaxPacketSize = 65535;
constexpr std::size_t kMinPacketCapacity = 1280;

// Room for one packet from an adapter of this MTU (unknown below 0), a multiple of 16 so that
// every slot stays aligned.
std::size_t packet_capacity(int mtu) {
  const std::size_t size = std::clamp<std::size_t>(mtu > 0 ? static_cast<std::size_t>(mtu) : kMaxPacketSize,
                                                   kMinPacketCapacity, kMaxPacketSize);
  return (size + 15) & ~std::size_t{15};
}
constexpr auto kTimerInterval = std::chrono::milliseconds(100);

// The slots of one batch from the adapter. It hands over packets (and segments of its
// super-packets) no larger than its MTU, so the slots are that large, grown when the MTU grows.
// Never zero-filled: only the pages packets touched become resident.
class TunSlots {
 public:
  std::span<Packet> ready(int mtu) {
    const std::size_t wanted = packet_capacity(mtu);
    if (wanted > capacity_) {
      capacity_ = wanted;
      buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBatchSize * stride());
    }
    for (std::size_t i = 0; i < kBatchSize; ++i) slots_[i] = {buffer_.get() + i * stride() + kPacketHeadroom, capacity_};
    return slots_;
  }

 private:
  std::size_t stride() const { return kPacketHeadroom + capacity_ + kPacketTailroom; }

  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<Packet> slots_ = std::vector<Packet>(kBatchSize);
};

// Session keys stay in a thread's cipher contexts only while it works on a batch.
void forget_cipher_key() { ChaChaPoly::of_this_thread().forget_key(); }

}  // namespace

Outbox::Outbox() { datagrams_.reserve(256); }

std::uint8_t* Outbox::scratch() {
  if (scratch_used_ == scratch_.size()) scratch_.push_back(std::make_unique<std::uint8_t[]>(kScratchSize));
  return scratch_[scratch_used_++].get();
}

void Outbox::keep(std::vector<std::uint8_t>&& buffer) { kept_.push_back(std::move(buffer)); }

void Outbox::add(std::uint8_t* data, std::size_t size, const Endpoint& to) { datagrams_.push_back({data, size, to}); }

void Outbox::flush(Bind* bind) {
  if (bind != nullptr && !datagrams_.empty()) bind->send(datagrams_);
  datagrams_.clear();
  scratch_used_ = 0;
  kept_.clear();
}

std::expected<std::unique_ptr<Device>, std::string> Device::create(std::unique_ptr<TunDevice> tun,
                                                                   DeviceOptions options) {
  auto bind = options.bind_factory(0);
  if (!bind) return std::unexpected(fmt::format("open UDP socket: {}", std::strerror(bind.error())));
  std::unique_ptr<Device> device(new Device(std::move(tun), std::move(options), std::move(*bind)));
  if (device->options_.run_threads) device->start_threads();
  return device;
}

Device::Device(std::unique_ptr<TunDevice> tun, DeviceOptions options, std::unique_ptr<Bind> bind)
    : options_(std::move(options)), tun_(std::move(tun)), mtu_(tun_->mtu()), bind_(std::move(bind)) {
  // Each direction's thread shares its crypto with helpers on the other cores, where there are enough.
  const std::size_t helpers = options_.run_threads ? batch_helpers(std::thread::hardware_concurrency()) : 0;
  send_workers_ = std::make_unique<BatchWorkers>(helpers, forget_cipher_key);
  receive_workers_ = std::make_unique<BatchWorkers>(helpers, forget_cipher_key);
}

Device::~Device() { close(); }

void Device::log(LogLevel level, std::string_view message) const {
  if (options_.logger) options_.logger(level, message);
}

std::string Device::name() const { return tun_->name(); }

std::uint16_t Device::listen_port() const { return bind()->port(); }

void Device::start_threads() {
  // Without helpers (below 4 cores) and where the adapter and the bind can be polled together, one
  // thread moves both directions; otherwise each direction has its own.
  if (send_workers_->helpers() == 0 && tun_->wait_fds() && bind()->wait_fds()) {
    threads_.emplace_back([this] { data_loop(); });
  } else {
    threads_.emplace_back([this] { tun_loop(); });
    threads_.emplace_back([this] { udp_loop(); });
  }
  threads_.emplace_back([this] { handshake_loop(); });
  threads_.emplace_back([this] { timer_loop(); });
}

void Device::close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_.store(true);
    }
    stop_cv_.notify_all();
    {
      std::lock_guard lock(handshake_mutex_);
      handshake_queue_.clear();
    }
    handshake_cv_.notify_all();
    tun_->close();
    bind()->shutdown();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::unique_lock lock(config_mutex_);
    for (auto& [key, peer] : peers_) {
      std::lock_guard peer_lock(peer->mutex);
      zero_keys_locked(*peer);
      peer->handshake.forget_keys();
    }
    peers_.clear();
    allowed_ips_.clear();
    wipe(identity_.private_key);
    identity_.has_key = false;
  });
}

void Device::flush(Outbox& out) { out.flush(bind().get()); }

void Device::adapter_gone() {
  if (stopping_.load()) return;
  log(LogLevel::error, "the TUN device is gone");
  if (options_.on_adapter_gone) options_.on_adapter_gone();
}

void Device::tun_loop() {
  TunSlots slots;
  Outbox out;
  while (!stopping_.load()) {
    const std::span<Packet> batch = slots.ready(mtu_.load(std::memory_order_relaxed));
    const std::size_t count = tun_->read(batch);
    if (count == 0) {
      adapter_gone();
      break;
    }
    send_packets(batch.first(count), out);
    flush(out);
  }
}

void Device::udp_loop() {
  std::vector<Datagram> datagrams(kDatagramBatchSize);
  Outbox out;
  while (!stopping_.load()) {
    // The datagrams live in the bind's buffer: it stays alive until they are handled, even when a
    // new listen port replaces it meanwhile.
    const std::shared_ptr<Bind> receiving = bind();
    const std::size_t count = receiving->receive(datagrams);
    if (count == 0) continue;  // shut down, or replaced by a new bind
    receive_datagrams(std::span(datagrams).first(count), out);
    flush(out);
  }
}

void Device::data_loop() {
  // The thread sleeps only when neither side has anything. Under a bulk flow it rarely does: the
  // acknowledgements of the data it sends arrive while it works, and the data they let the sender
  // send next is in the adapter once it has written them.
  TunSlots slots;
  std::vector<Datagram> datagrams(kDatagramBatchSize);
  Outbox out;
  const WaitFds adapter = *tun_->wait_fds();
  while (!stopping_.load()) {
    const std::span<Packet> batch = slots.ready(mtu_.load(std::memory_order_relaxed));
    const auto packets = tun_->read_ready(batch);
    if (!packets) {
      adapter_gone();
      break;
    }
    if (*packets > 0) {
      send_packets(batch.first(*packets), out);
      flush(out);
    }
    // As in udp_loop, the bind stays alive until its datagrams are handled. One that was shut down
    // (replaced by a new listen port, or closing) has nothing.
    const std::shared_ptr<Bind> receiving = bind();
    const std::size_t received = receiving->receive_ready(datagrams).value_or(0);
    if (received > 0) {
      receive_datagrams(std::span(datagrams).first(received), out);
      flush(out);
    }
    if (*packets > 0 || received > 0) continue;
    wait_for_either(adapter, *receiving->wait_fds());
  }
}

void Device::handshake_loop() {
  Outbox out;
  while (!stopping_.load()) {
    {
      std::unique_lock lock(handshake_mutex_);
      handshake_cv_.wait(lock, [this] { return stopping_.load() || !handshake_queue_.empty(); });
    }
    process_handshakes(out);
  }
}

void Device::timer_loop() {
  Outbox out;
  auto last_mtu_check = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(stop_mutex_);
      if (stop_cv_.wait_for(lock, kTimerInterval, [this] { return stopping_.load(); })) break;
    }
    run_timers(out);
    if (std::chrono::steady_clock::now() - last_mtu_check >= std::chrono::seconds(1)) {
      last_mtu_check = std::chrono::steady_clock::now();
      if (const int mtu = tun_->mtu(); mtu > 0) mtu_.store(mtu);
    }
  }
}

Device::Settings Device::settings() const {
  std::shared_lock lock(config_mutex_);
  return {identity_, obfuscation_};
}

std::shared_ptr<Bind> Device::bind() const {
  std::lock_guard lock(bind_mutex_);
  return bind_;
}

std::shared_ptr<Peer> Device::peer_by_key(const Key& key) const {
  std::shared_lock lock(config_mutex_);
  const auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> Device::all_peers() const {
  std::shared_lock lock(config_mutex_);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  return out;
}

void Device::zero_keys_locked(Peer& peer) {
  peer.keypairs.clear();
  if (peer.handshake.local_index != 0) indices_.remove(peer.handshake.local_index);
  peer.handshake.clear();
}

Device::Traffic Device::traffic() const {
  Traffic total;
  for (const auto& peer : all_peers()) {
    total.sent += peer->tx_bytes.load();
    total.received += peer->rx_bytes.load();
  }
  return total;
}

std::optional<PeerLiveness> Device::peer_liveness(const Key& public_key) const {
  const auto peer = peer_by_key(public_key);
  if (!peer) return std::nullopt;
  std::lock_guard lock(peer->mutex);
  PeerLiveness liveness = peer->timers.liveness();
  liveness.last_handshake = peer->last_handshake;
  return liveness;
}

bool Device::initiate_handshake(const Key& public_key) { return send_initiation_now(public_key, false); }

// A probe goes out as a retry does: within the retry interval, as part of the attempt under way.
bool Device::probe_peer(const Key& public_key) { return send_initiation_now(public_key, true); }

bool Device::send_initiation_now(const Key& public_key, bool retry) {
  const auto peer = peer_by_key(public_key);
  if (!peer) return false;
  const Settings current = settings();
  Outbox out;
  {
    std::lock_guard lock(peer->mutex);
    send_initiation_locked(peer, retry, current, out, options_.clock->now());
  }
  flush(out);
  return true;
}

std::size_t Device::pending_handshakes() const {
  std::lock_guard lock(handshake_mutex_);
  return handshake_queue_.size();
}

void Device::run_timers(Outbox& out) {
  const SteadyTime now = options_.clock->now();
  const Settings current = settings();
  for (const auto& peer : all_peers()) {
    bool keepalive = false;
    {
      std::lock_guard lock(peer->mutex);
      const PeerTimers::Due due = peer->timers.expire(now);
      keepalive = due.send_keepalive || (due.persistent_keepalive && peer->persistent_keepalive > 0);
      if (due.retransmit_handshake || due.new_handshake) {
        send_initiation_locked(peer, due.retransmit_handshake, current, out, now);
      }
      if (due.give_up_handshake) peer->staged.clear();
      if (due.zero_key_material) zero_keys_locked(*peer);
    }
    if (keepalive) send_keepalive(peer, current, out, now);
  }
  flush(out);
}

std::string Device::ipc_get() {
  // Built where growing leaves no copy of a key behind; the caller gets one exact copy.
  SecretString out;
  auto line = [&out](std::string_view key, const auto& value) {
    fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
  };
  auto key_line = [&out](std::string_view key, const Key& value) {
    out += key;
    out += '=';
    append_key_hex(out, value);
    out += '\n';
  };
  std::shared_lock lock(config_mutex_);
  if (identity_.has_key) key_line("private_key", identity_.private_key);
  line("listen_port", bind()->port());
  if (fwmark_ != 0) line("fwmark", fwmark_);
  const std::uint32_t values[] = {obfuscation_.jc, obfuscation_.jmin, obfuscation_.jmax,
                                  obfuscation_.s1, obfuscation_.s2,   obfuscation_.h1,
                                  obfuscation_.h2, obfuscation_.h3,   obfuscation_.h4};
  for (std::size_t i = 0; i < kObfuscationKeys.size(); ++i) {
    if (values[i] != 0) line(kObfuscationKeys[i], values[i]);
  }
  for (const auto& [key, peer] : peers_) {
    key_line("public_key", key);
    std::lock_guard peer_lock(peer->mutex);
    key_line("preshared_key", peer->handshake.preshared_key);
    line("protocol_version", 1);
    if (peer->endpoint.is_set()) line("endpoint", peer->endpoint.to_string());
    const auto since_epoch = peer->last_handshake ? peer->last_handshake->time_since_epoch() : WallTime::duration{};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    line("last_handshake_time_sec", seconds.count());
    line("last_handshake_time_nsec", std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    line("tx_bytes", peer->tx_bytes.load());
    line("rx_bytes", peer->rx_bytes.load());
    line("persistent_keepalive_interval", peer->persistent_keepalive);
    for (const auto& prefix : allowed_ips_.prefixes_of(peer)) line("allowed_ip", prefix.to_string());
  }
  out += "errno=0\n\n";
  return std::string(out.begin(), out.end());
}

std::expected<void, UapiError> Device::ipc_set(std::string_view text) {
  auto change = parse_set(text);
  if (!change) {
    log(LogLevel::error, fmt::format("configuration refused: {}", change.error().message));
    return std::unexpected(change.error());
  }
  auto applied = apply(*change);
  if (!applied) log(LogLevel::error, fmt::format("configuration refused: {}", applied.error().message));
  return applied;
}

std::expected<void, UapiError> Device::apply(DeviceChange& change) {
  if (stopping_.load()) return std::unexpected(UapiError{-EIO, "device is closed"});
  std::unique_lock lock(config_mutex_);

  Obfuscation obfuscation = obfuscation_;
  std::uint32_t* fields[] = {&obfuscation.jc, &obfuscation.jmin, &obfuscation.jmax, &obfuscation.s1, &obfuscation.s2,
                             &obfuscation.h1, &obfuscation.h2,   &obfuscation.h3,   &obfuscation.h4};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (change.obfuscation[i]) *fields[i] = *change.obfuscation[i];
  }
  if (auto problem = obfuscation.validate()) return std::unexpected(invalid_argument(*problem));

  // Everything that can still fail happens before the first change.
  std::shared_ptr<Bind> current_bind = bind();
  std::shared_ptr<Bind> new_bind;
  if (change.listen_port && *change.listen_port != current_bind->port()) {
    auto opened = options_.bind_factory(*change.listen_port);
    if (!opened) {
      return std::unexpected(UapiError{opened.error() == EADDRINUSE ? -EADDRINUSE : -EIO,
                                       fmt::format("cannot listen on port {}: {}", *change.listen_port,
                                                   std::strerror(opened.error()))});
    }
    new_bind = std::move(*opened);
  }
  const std::uint32_t fwmark = change.fwmark.value_or(fwmark_);
  if ((new_bind || fwmark != fwmark_) && !(new_bind ? new_bind : current_bind)->set_mark(fwmark)) {
    return std::unexpected(UapiError{-EIO, fmt::format("cannot set fwmark {}", fwmark)});
  }

  fwmark_ = fwmark;
  if (new_bind) {
    {
      std::lock_guard bind_lock(bind_mutex_);
      bind_ = new_bind;
    }
    current_bind->shutdown();
  }
  obfuscation_ = obfuscation;

  // The same key again (every re-push of a whole configuration) keeps the sessions.
  if (change.private_key && !equal_secret(change.private_key->bytes, identity_.private_key)) {
    const Key& key = change.private_key->bytes;
    identity_.has_key = !is_zero(key);
    identity_.private_key = key;
    identity_.public_key = identity_.has_key ? x25519_public(key) : Key{};
    cookie_checker_.set_public_key(identity_.public_key);
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto peer = it++->second;
      if (identity_.has_key && peer->public_key == identity_.public_key) {
        remove_peer_locked(peer);
        continue;
      }
      std::lock_guard peer_lock(peer->mutex);
      zero_keys_locked(*peer);
      if (!identity_.has_key || !x25519(peer->handshake.precomputed_static_static, key, peer->public_key)) {
        wipe(peer->handshake.precomputed_static_static);
      }
    }
  }
  if (change.replace_peers) {
    while (!peers_.empty()) remove_peer_locked(peers_.begin()->second);
  }
  for (const auto& peer_change : change.peers) apply_peer(peer_change, identity_.public_key);
  return {};
}

void Device::remove_peer_locked(const std::shared_ptr<Peer>& peer) {
  allowed_ips_.remove_value(peer);
  {
    std::lock_guard peer_lock(peer->mutex);
    peer->removed = true;
    zero_keys_locked(*peer);
    peer->handshake.forget_keys();
    peer->timers.stop();
    peer->staged.clear();
  }
  peers_.erase(peer->public_key);
}

void Device::apply_peer(const PeerChange& change, const Key& own_public) {
  if (identity_.has_key && change.public_key == own_public) {
    log(LogLevel::verbose, "ignoring a peer with the interface's own public key");
    return;
  }
  auto it = peers_.find(change.public_key);
  if (change.remove) {
    if (it != peers_.end()) remove_peer_locked(it->second);
    return;
  }
  if (it == peers_.end()) {
    if (change.update_only) return;
    auto peer = std::make_shared<Peer>(change.public_key, indices_);
    if (!identity_.has_key ||
        !x25519(peer->handshake.precomputed_static_static, identity_.private_key, change.public_key)) {
      wipe(peer->handshake.precomputed_static_static);
    }
    it = peers_.emplace(change.public_key, std::move(peer)).first;
  }
  const auto& peer = it->second;
  if (change.replace_allowed_ips) allowed_ips_.remove_value(peer);
  for (const auto& prefix : change.allowed_ips) allowed_ips_.insert(prefix, peer);

  std::lock_guard peer_lock(peer->mutex);
  if (change.preshared_key) peer->handshake.preshared_key = change.preshared_key->bytes;
  if (change.endpoint) peer->endpoint = *change.endpoint;
  if (change.persistent_keepalive) {
    const std::uint16_t interval = *change.persistent_keepalive;
    const bool starting = peer->persistent_keepalive == 0 && interval > 0;
    peer->persistent_keepalive = interval;
    // A newly enabled keepalive is due at once (it starts a handshake when there are no keys yet).
    const SteadyTime now = options_.clock->now();
    peer->timers.any_authenticated_packet_traversal(starting ? now - std::chrono::seconds(interval) : now, interval);
  }
}

}  // namespace veltrano::engine
