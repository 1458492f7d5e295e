// Inbound: datagrams from the network, transport data to the adapter, handshake messages to the
// handshake thread, cookie replies.
#include <cstring>
#include <optional>

#include "engine/device.h"
#include "engine/messages.h"
#include "engine/thread_scratch.h"

namespace veltrano::engine {
namespace {

// Handshake messages beyond this many waiting are dropped in queue_handshake.
constexpr std::size_t kHandshakeQueueLimit = 1024;
// 1024 / 8 = 128 waiting messages mark the device as under load.
constexpr std::size_t kUnderLoadQueueLength = kHandshakeQueueLimit / 8;
constexpr auto kUnderLoadAfterTime = std::chrono::seconds(1);
// The shortest gap between two initiations accepted from one peer.
constexpr auto kInitiationRate = std::chrono::milliseconds(50);

// The transport keypair of a finished handshake, known to the peer by `local_index`.
// The peer's index is read before the handshake state is consumed.
std::shared_ptr<Keypair> complete_handshake(Handshake& hs, bool initiator, std::uint32_t local_index, SteadyTime now) {
  const std::uint32_t remote_index = hs.remote_index;
  const SessionKeys keys = derive_session(hs, initiator);
  auto keypair = std::make_shared<Keypair>();
  keypair->send_key = keys.send;
  keypair->receive_key = keys.receive;
  keypair->local_index = local_index;
  keypair->remote_index = remote_index;
  keypair->initiator = initiator;
  keypair->created = now;
  return keypair;
}

}  // namespace

// Classifies each datagram, prepares transport messages as jobs, decrypts them on the worker pool,
// delivers them in runs per keypair and writes all admitted plaintexts to the TUN device in one
// call. The packets handed to the device point into the datagrams' buffers, where decryption left
// the plaintext.
void Device::receive_datagrams(std::span<Datagram> datagrams, Outbox& out) {
  const SteadyTime now = options_.clock->now();
  const Settings current = settings();  // one snapshot of the configuration for the whole batch
  auto& to_tun = thread_scratch<std::vector<Packet>>();
  auto& jobs = thread_scratch<std::vector<OpenJob>>();
  to_tun.clear();
  jobs.clear();
  for (Datagram& datagram : datagrams) {
    const auto what = current.obfuscation.classify(datagram.data, datagram.size);
    if (!what) continue;
    switch (what->kind) {
      case MessageKind::transport:
        // The previous job is passed so that a message to the same receiver index reuses its
        // lookup.
        if (auto job = prepare_open(datagram, jobs.empty() ? nullptr : &jobs.back(), now)) {
          jobs.push_back(std::move(*job));
        }
        break;
      case MessageKind::cookie_reply:
        receive_cookie_reply(datagram.data, now);
        break;
      case MessageKind::initiation:
      case MessageKind::response:
        queue_handshake(datagram, *what, current, now, out);
        break;
    }
  }
  // jobs is this thread's: the helpers reach it through the reference.
  auto open = [&batch = jobs](std::size_t i) { open_transport(batch[i]); };
  // Decryption, the costly step, runs for every job on the worker pool; it only sets each job's
  // authentic flag.
  receive_workers_->run(jobs.size(), open);
  // Runs of messages under one session: one replay-filter lock and one peer lock per run.
  for (std::size_t begin = 0; begin < jobs.size();) {
    // Only consecutive jobs sharing one keypair form a run: interleaved flows give several shorter
    // runs.
    std::size_t end = begin + 1;
    while (end < jobs.size() && jobs[end].keypair == jobs[begin].keypair) ++end;
    deliver_transport(std::span(jobs).subspan(begin, end - begin), current, to_tun, now, out);
    begin = end;
  }
  jobs.clear();  // releases the keys and peers of this batch
  // The packets point into the datagrams, so they must still be alive for this write.
  if (!to_tun.empty()) tun_->write(to_tun);
}

std::optional<Device::OpenJob> Device::prepare_open(Datagram& datagram, const OpenJob* previous, SteadyTime now) {
  const std::uint32_t receiver = load_le32(datagram.data + transport::kReceiver);
  OpenJob job{&datagram};
  // A bulk flow is a run of messages to one index: it is looked up once.
  if (previous != nullptr && load_le32(previous->datagram->data + transport::kReceiver) == receiver) {
    job.keypair = previous->keypair;
    job.peer = previous->peer;
  } else {
    const IndexTable::Entry entry = indices_.find(receiver);
    // Both are weak references: an index whose keypair or peer is gone yields null and the
    // datagram is dropped.
    job.keypair = entry.keypair.lock();
    job.peer = entry.peer.lock();
  }
  if (!job.keypair || !job.peer) return std::nullopt;
  job.counter = load_le64(datagram.data + transport::kCounter);
  // A keypair past its age limit, or a counter at the message limit, is refused before any
  // decryption work.
  if (now - job.keypair->created >= kRejectAfterTime || job.counter >= kRejectAfterMessages) return std::nullopt;
  return job;
}

void Device::open_transport(OpenJob& job) {
  std::uint8_t* sealed = job.datagram->data + transport::kHeaderSize;
  // Decrypts in place, so the plaintext replaces the ciphertext right after the header; authentic
  // is false when the tag does not verify.
  job.authentic = ChaChaPoly::of_this_thread().open(job.keypair->receive_key, job.counter,
                                                    {sealed, job.datagram->size - transport::kHeaderSize}, {}, sealed);
}

void Device::deliver_transport(std::span<OpenJob> run, const Settings& settings, std::vector<Packet>& to_tun,
                               SteadyTime now, Outbox& out) {
  const auto& keypair = run.front().keypair;
  const auto& peer = run.front().peer;
  {
    std::lock_guard lock(keypair->replay_mutex);
    // The short-circuit keeps unauthenticated messages away from the replay filter, so forged
    // counters can never move its window.
    for (OpenJob& job : run) job.authentic = job.authentic && keypair->replay.accept(job.counter);
  }
  const Datagram* last = nullptr;
  std::uint64_t bytes = 0;
  bool data = false;
  for (const OpenJob& job : run) {
    if (!job.authentic) continue;
    last = job.datagram;
    bytes += job.datagram->size;
    // A message longer than kMinSize carries a packet; one of exactly kMinSize is a keepalive.
    data = data || job.datagram->size > transport::kMinSize;
  }
  if (last == nullptr) return;
  // Only authenticated bytes are counted, atomically and before the peer lock is taken.
  peer->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);

  bool confirmed = false;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return;
    if (peer->keypairs.confirm(keypair)) {
      // The initiator used the keys of our response: they are current now.
      peer->timers.handshake_complete();
      peer->last_handshake = options_.clock->wall();
      confirmed = true;
    }
    // The peer's endpoint follows the source of the last authentic message of the run.
    peer->endpoint = last->endpoint;
    peer->timers.any_authenticated_packet_received(now);
    peer->timers.heard_from_peer();
    peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
    if (data) peer->timers.data_received(now);
    // Rekeying on receive is the initiator's duty: only a current keypair that we initiated and
    // that has reached kRekeyOnReceiveAge starts a new initiation.
    if (keypair == peer->keypairs.current() && keypair->initiator && now - keypair->created >= kRekeyOnReceiveAge) {
      send_initiation_locked(peer, false, settings, out, now);
    }
  }
  // Runs after peer->mutex is released.
  if (confirmed) send_staged(peer, settings, out, now);
  if (data) admit_to_tun(run, peer, to_tun);
}

void Device::admit_to_tun(std::span<const OpenJob> run, const std::shared_ptr<Peer>& peer,
                          std::vector<Packet>& to_tun) {
  std::optional<IpAddress> last_source;
  bool allowed = false;
  // The shared configuration lock keeps allowed_ips_ fixed across the whole run.
  std::shared_lock lock(config_mutex_);
  for (const OpenJob& job : run) {
    if (!job.authentic || job.datagram->size <= transport::kMinSize) continue;
    std::uint8_t* plain = job.datagram->data + transport::kHeaderSize;
    // The length it reports, not the decrypted size, becomes the packet's size.
    const auto addresses = packet_addresses(plain, job.datagram->size - transport::kMinSize);
    if (!addresses) continue;
    // Consecutive packets from one address share one allowed-IPs lookup.
    if (last_source != addresses->source) {
      last_source = addresses->source;
      // A packet is admitted only when its source address routes back to this very peer; a peer
      // sending with another peer's source address has its packets dropped.
      allowed = allowed_ips_.lookup(addresses->source) == peer;
    }
    if (allowed) to_tun.push_back({plain, addresses->length});
  }
}

void Device::receive_cookie_reply(const std::uint8_t* message, SteadyTime now) {
  // The receiver field names our index, which finds the peer whose initiation was answered.
  const IndexTable::Entry entry = indices_.find(load_le32(message + cookie_reply::kReceiver));
  const auto peer = entry.peer.lock();
  if (!peer) return;
  std::lock_guard lock(peer->mutex);
  // A server under load answers our initiation with a cookie: it hears us.
  if (peer->cookies.consume_reply(message, now)) peer->timers.heard_from_peer();
}

void Device::queue_handshake(const Datagram& datagram, const Obfuscation::Classified& what, const Settings& settings,
                             SteadyTime now, Outbox& out) {
  // The message proper has a fixed size by kind and starts after the random prefix.
  const std::size_t size = what.kind == MessageKind::initiation ? initiation::kSize : response::kSize;
  const std::span<const std::uint8_t> message(datagram.data + what.offset, size);
  // MAC1 is checked before anything else, so messages without it never affect the load estimate or
  // the queue.
  if (!cookie_checker_.check_mac1(message)) return;
  // Under load only messages that prove their source address with a cookie are queued, and only
  // as many per source as its token bucket allows; the others get a cookie here, so that a flood
  // cannot crowd out the peers that answer them.
  if (under_load(now)) {
    // True means a cookie reply was sent instead; false means MAC2 proved the source, and only
    // then is the token bucket consulted.
    if (answer_with_cookie(datagram.endpoint, message, settings, out, now)) return;
    if (!handshake_limiter_.allow(datagram.endpoint, now)) return;
  }
  {
    std::lock_guard lock(handshake_mutex_);
    // A full queue drops the message without any answer.
    if (handshake_queue_.size() >= kHandshakeQueueLimit) return;
    handshake_queue_.push_back(HandshakeWork{std::vector<std::uint8_t>(message.begin(), message.end()), what.kind,
                                             datagram.endpoint});
  }
  // Notified after the lock is released, so the woken thread can take the lock at once.
  handshake_cv_.notify_one();
}

bool Device::under_load(SteadyTime now) {
  std::lock_guard lock(handshake_mutex_);
  // Load lasts for kUnderLoadAfterTime after the queue was last seen at 128 or more: if it reaches
  // 128 at t = 0 s and drains at t = 0.2 s, the device stays under load until t = 1 s.
  if (handshake_queue_.size() >= kUnderLoadQueueLength) last_under_load_ = now;
  return last_under_load_ && now - *last_under_load_ < kUnderLoadAfterTime;
}

void Device::process_handshakes(Outbox& out) {
  // Drains the queue one message at a time until it is empty or the device is stopping, flushing
  // the outbox after each message.
  while (!stopping_.load()) {
    const SteadyTime now = options_.clock->now();
    HandshakeWork work;
    {
      std::lock_guard lock(handshake_mutex_);
      if (handshake_queue_.empty()) break;
      work = std::move(handshake_queue_.front());
      handshake_queue_.pop_front();
    }
    // A fresh configuration snapshot is taken for every message.
    const Settings current = settings();
    if (work.kind == MessageKind::initiation) {
      handle_initiation(work, current, out, now);
    } else {
      handle_response(work, current, out, now);
    }
    flush(out);
  }
}

bool Device::answer_with_cookie(const Endpoint& from, std::span<const std::uint8_t> message,
                                const Settings& settings, Outbox& out, SteadyTime now) {
  std::uint8_t source_buffer[18];
  const auto source = from.identity_bytes(source_buffer);
  // A valid MAC2 means the source already holds a cookie, so no reply is made.
  if (cookie_checker_.check_mac2(message, source, now)) return false;
  std::uint8_t* reply = out.scratch();
  // The reply is addressed to the sender index at byte 4 of the message.
  cookie_checker_.make_reply(message, load_le32(message.data() + 4), source, now, reply);
  // The cookie reply's type field takes the configured value; this message gets no random prefix.
  store_le32(reply, settings.obfuscation.type_of(MessageKind::cookie_reply));
  out.add(reply, cookie_reply::kSize, from);
  return true;
}

void Device::handle_initiation(const HandshakeWork& work, const Settings& settings, Outbox& out, SteadyTime now) {
  const std::span<const std::uint8_t> message(work.data);
  const auto consumed = consume_initiation(settings.identity, work.data.data());
  if (!consumed) return;
  // The peer is identified only by the static key decrypted from the message.
  const auto peer = peer_by_key(consumed->remote_static);
  if (!peer) return;

  std::lock_guard lock(peer->mutex);
  if (peer->removed) return;
  Handshake& hs = peer->handshake;
  // The timestamp must be strictly newer than the last accepted one; a byte comparison works
  // because TAI64N is big-endian, so a replayed initiation fails here.
  if (std::memcmp(consumed->timestamp.data(), hs.last_timestamp.data(), hs.last_timestamp.size()) <= 0) return;
  if (peer->last_consumed_initiation && now - *peer->last_consumed_initiation < kInitiationRate) return;
  // A zero static-static result marks the peer as unusable for handshakes.
  if (is_zero(hs.precomputed_static_static)) return;
  // The index of the previous handshake is dropped before a new one is registered.
  if (hs.local_index != 0) indices_.remove(hs.local_index);
  hs.local_index = 0;
  accept_initiation(hs, *consumed);
  peer->last_consumed_initiation = now;
  peer->rx_bytes.fetch_add(settings.obfuscation.s1 + message.size(), std::memory_order_relaxed);

  // The new index is registered before the response is written, since the response carries it.
  const std::uint32_t index = indices_.add(peer);
  std::uint8_t* buffer = out.scratch();
  std::uint8_t* response_message = buffer + settings.obfuscation.s2;
  // On failure the index and the ephemeral state are undone, leaving the peer with no handshake in
  // progress.
  if (!create_response(hs, index, response_message)) {
    indices_.remove(index);
    hs.clear();
    return;
  }
  // The type is written before the MACs are added, because the MACs cover it.
  store_le32(response_message, settings.obfuscation.type_of(MessageKind::response));
  peer->cookies.add_macs({response_message, response::kSize}, now);
  // The prefix bytes are filled after the message, in front of it in the same buffer.
  random_bytes({buffer, settings.obfuscation.s2});

  // The responder derives its keys right away; deliver_transport confirms them when the first
  // authentic transport message under them arrives.
  auto keypair = complete_handshake(hs, false, index, now);
  indices_.set_keypair(index, keypair);
  peer->keypairs.add_as_responder(std::move(keypair));

  peer->endpoint = work.from;
  const std::size_t total = settings.obfuscation.s2 + response::kSize;
  out.add(buffer, total, work.from);
  peer->tx_bytes.fetch_add(total, std::memory_order_relaxed);
  peer->timers.session_derived(now);
  peer->timers.any_authenticated_packet_received(now);
  peer->timers.any_authenticated_packet_sent();
  peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
}

void Device::handle_response(const HandshakeWork& work, const Settings& settings, Outbox& out, SteadyTime now) {
  const std::span<const std::uint8_t> message(work.data);
  const std::uint32_t receiver = load_le32(work.data.data() + response::kReceiver);
  const IndexTable::Entry entry = indices_.find(receiver);
  const auto peer = entry.peer.lock();
  // An index that already holds a keypair belongs to a finished session, so a response to it is
  // ignored.
  if (!peer || entry.keypair.lock()) return;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return;
    Handshake& hs = peer->handshake;
    // Only the handshake waiting for a response with this exact index may take it.
    if (hs.state != Handshake::State::initiation_created || hs.local_index != receiver) return;
    if (!consume_response(settings.identity, hs, work.data.data())) return;
    auto keypair = complete_handshake(hs, true, receiver, now);
    indices_.set_keypair(receiver, keypair);
    peer->keypairs.add_as_initiator(std::move(keypair));
    peer->endpoint = work.from;
    peer->last_handshake = options_.clock->wall();
    peer->rx_bytes.fetch_add(settings.obfuscation.s2 + message.size(), std::memory_order_relaxed);
    peer->timers.session_derived(now);
    peer->timers.handshake_complete();
    peer->timers.any_authenticated_packet_received(now);
    peer->timers.heard_from_peer();
    peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
    // Nothing waiting: a keepalive confirms the session to the responder.
    if (peer->staged.empty()) stage_locked(*peer, nullptr, 0);
  }
  // Runs after peer->mutex is released.
  send_staged(peer, settings, out, now);
}

}  // namespace veltrano::engine
