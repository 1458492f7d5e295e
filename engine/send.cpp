// Outbound: packets from the adapter to peers, handshake initiations, junk and keepalives.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/device.h"
#include "engine/messages.h"
#include "engine/thread_scratch.h"

namespace veltrano::engine {
namespace {

// A keypair can seal only while it is younger than kRejectAfterTime and its next send counter is
// below kRejectAfterMessages; otherwise prepare_transport stages the packets and starts a
// handshake.
bool usable_for_sending(const std::shared_ptr<Keypair>& keypair, SteadyTime now) {
  return keypair && now - keypair->created < kRejectAfterTime &&
         keypair->send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

}  // namespace

// Routes each packet to a peer and reserves headers and counters per run under the peer's lock. It
// then seals all jobs through send_workers_ outside any peer lock, and adds the messages to out in
// job order, which is packet order.
void Device::send_packets(std::span<Packet> packets, Outbox& out) {
  const SteadyTime now = options_.clock->now();
  const Settings current = settings();  // one snapshot of the configuration for the whole batch
  auto& jobs = thread_scratch<std::vector<SealJob>>();
  auto& peers = thread_scratch<std::vector<std::shared_ptr<Peer>>>();
  // thread_scratch vectors outlive the call on this thread, so both are emptied at the end of
  // every batch and jobs again here; route appends exactly one entry per packet, so peers[i]
  // belongs to packets[i].
  jobs.clear();
  route(packets, peers);
  // Runs of packets to one peer: one lock of the peer and one counter reservation per run.
  for (std::size_t begin = 0; begin < packets.size();) {
    std::size_t end = begin + 1;
    while (end < packets.size() && peers[end] == peers[begin]) ++end;
    if (peers[begin]) prepare_transport(peers[begin], current, packets.subspan(begin, end - begin), out, now, jobs);
    begin = end;
  }
  peers.clear();
  // jobs is this thread's: the helpers reach it through the reference.
  auto seal = [&batch = jobs](std::size_t i) { seal_transport(batch[i]); };
  // Each index into jobs is sealed once; no peer state is touched while sealing.
  send_workers_->run(jobs.size(), seal);
  for (const SealJob& job : jobs) out.add(job.message, job.size, job.endpoint);
  jobs.clear();  // releases the keys of this batch
}

// Holds config_mutex_ shared so allowed_ips_ stays fixed for the whole batch. A packet whose IP
// header cannot be read gets a null peer and is not sent.
void Device::route(std::span<Packet> packets, std::vector<std::shared_ptr<Peer>>& peers) {
  std::optional<IpAddress> last_destination;
  std::shared_ptr<Peer> last_peer;
  std::shared_lock lock(config_mutex_);
  for (Packet& packet : packets) {
    const auto addresses = packet_addresses(packet.data, packet.size);
    if (!addresses) {
      peers.emplace_back();
      continue;
    }
    // Trims the packet to the length its IP header gives, dropping any bytes past it.
    packet.size = addresses->length;
    // Consecutive packets to one address (a bulk flow) share one allowed-IPs lookup.
    if (last_destination != addresses->destination) {
      last_destination = addresses->destination;
      last_peer = allowed_ips_.lookup(addresses->destination);
    }
    peers.push_back(last_peer);
  }
}

// Caller holds peer.mutex. When kStagedLimit packets are already staged, the oldest is dropped.
// The buffer is allocated with headroom and tailroom, then shrunk so its capacity keeps the
// tailroom and send_staged can grow it back.
void Device::stage_locked(Peer& peer, const std::uint8_t* data, std::size_t size) {
  if (peer.staged.size() >= kStagedLimit) peer.staged.pop_front();
  std::vector<std::uint8_t> buffer(kPacketHeadroom + size + kPacketTailroom);
  if (size > 0) std::memcpy(buffer.data() + kPacketHeadroom, data, size);
  buffer.resize(kPacketHeadroom + size);
  peer.staged.push_back(std::move(buffer));
}

// Under the peer's lock this checks removal, the keypair and the endpoint, reserves counters,
// stages what cannot be sent and drives timers. Outside it, it pads each packet and writes its
// header into the headroom. Each packet.data needs kHeaderSize bytes before it and room for
// padding plus kTagSize after it.
void Device::prepare_transport(const std::shared_ptr<Peer>& peer, const Settings& settings, std::span<Packet> run,
                               Outbox& out, SteadyTime now, std::vector<SealJob>& jobs) {
  if (run.empty()) return;
  std::shared_ptr<Keypair> keypair;
  std::uint64_t first_counter = 0;
  Endpoint endpoint;
  std::size_t sendable = run.size();
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return;
    // Without a usable key the whole run is staged and an initiation is requested, which
    // send_initiation_locked rate-limits by kRekeyTimeout.
    if (!usable_for_sending(peer->keypairs.current(), now)) {
      bool data = false;
      for (const Packet& packet : run) {
        stage_locked(*peer, packet.data, packet.size);
        // Keepalives have size 0 and do not count as queued data.
        data = data || packet.size > 0;
      }
      if (data) peer->timers.data_queued(now);
      send_initiation_locked(peer, false, settings, out, now);
      return;
    }
    // Without an endpoint the run is dropped before any counter is reserved.
    if (!peer->endpoint.is_set()) return;
    keypair = peer->keypairs.current();
    // One fetch_add reserves counters first_counter to first_counter + run.size() - 1 for this
    // run, even against other threads sending on the same keypair.
    first_counter = keypair->send_counter.fetch_add(run.size(), std::memory_order_relaxed);
    // Counters past the limit are not used: those packets wait for the next session.
    if (first_counter + run.size() > kRejectAfterMessages) {
      // Example: with first_counter two below the limit and a run of 5, two packets are sent and
      // three are staged; a run that starts at or past the limit sends none.
      sendable = first_counter >= kRejectAfterMessages ? 0 : kRejectAfterMessages - first_counter;
      for (const Packet& packet : run.subspan(sendable)) stage_locked(*peer, packet.data, packet.size);
      if (sendable == 0) return;
    }
    endpoint = peer->endpoint;
    // Either side asks for new keys after as many messages; only the initiator after a time.
    if (first_counter + sendable - 1 >= kRekeyAfterMessages ||
        (keypair->initiator && now - keypair->created >= kRekeyAfterTime)) {
      send_initiation_locked(peer, false, settings, out, now);
    }
    const bool data = std::any_of(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(sendable),
                                  [](const Packet& packet) { return packet.size > 0; });
    if (data) peer->timers.data_sent(now);
    peer->timers.any_authenticated_packet_sent();
    peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
  }
  // A negative mtu_ counts as 0, which leaves every packet unpadded.
  const std::size_t mtu = static_cast<std::size_t>(std::max(mtu_.load(std::memory_order_relaxed), 0));
  const std::uint32_t type = settings.obfuscation.type_of(MessageKind::transport);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < sendable; ++i) {
    const Packet& packet = run[i];
    // Pad to a multiple of 16, but not beyond the MTU.
    std::size_t padded = (packet.size + 15) & ~std::size_t{15};
    if (padded > mtu) padded = std::max(packet.size, mtu);
    std::memset(packet.data + packet.size, 0, padded - packet.size);
    // The message starts kHeaderSize bytes before the packet, inside the headroom, and its size
    // covers header, padded plaintext and the tag.
    SealJob& job = jobs.emplace_back(SealJob{keypair, first_counter + i, packet.data - transport::kHeaderSize,
                                             transport::kHeaderSize + padded + kTagSize, endpoint});
    // Type, receiver index and counter are written little-endian into the header before sealing,
    // which touches only the bytes after the header.
    store_le32(job.message, type);
    store_le32(job.message + transport::kReceiver, keypair->remote_index);
    store_le64(job.message + transport::kCounter, job.counter);
    bytes += job.size;
  }
  // Counts whole messages, header and tag included.
  peer->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Encrypts the padded plaintext in place with the keypair's send key and the job's counter;
// job.size reserved kTagSize bytes after it for the tag.
void Device::seal_transport(const SealJob& job) {
  std::uint8_t* plain = job.message + transport::kHeaderSize;
  const std::size_t size = job.size - transport::kHeaderSize - kTagSize;
  ChaChaPoly::of_this_thread().seal(job.keypair->send_key, job.counter, {plain, size}, {}, plain);
}

// Seals on the calling thread instead of the workers, then makes this thread's cipher forget the
// key. The local jobs release their keypair references on return.
void Device::send_run(const std::shared_ptr<Peer>& peer, const Settings& settings, std::span<Packet> run,
                      Outbox& out, SteadyTime now) {
  std::vector<SealJob> jobs;
  prepare_transport(peer, settings, run, out, now, jobs);
  for (const SealJob& job : jobs) {
    seal_transport(job);
    out.add(job.message, job.size, job.endpoint);
  }
  ChaChaPoly::of_this_thread().forget_key();
}

void Device::send_keepalive(const std::shared_ptr<Peer>& peer, const Settings& settings, Outbox& out,
                            SteadyTime now) {
  // A zero-length packet placed kPacketHeadroom into scratch space, so the header fits before it;
  // its message is header plus tag only.
  Packet keepalive{out.scratch() + kPacketHeadroom, 0};
  send_run(peer, settings, {&keepalive, 1}, out, now);
}

void Device::send_staged(const std::shared_ptr<Peer>& peer, const Settings& settings, Outbox& out,
                         SteadyTime now) {
  // Takes every staged packet out under the lock and releases the lock before send_run, which
  // locks the peer's mutex again.
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard lock(peer->mutex);
    staged.swap(peer->staged);
  }
  std::vector<Packet> run;
  for (auto& buffer : staged) {
    const std::size_t size = buffer.size() - kPacketHeadroom;
    // Growing back into the kept capacity restores the tailroom for padding and tag.
    buffer.resize(buffer.size() + kPacketTailroom);
    run.push_back({buffer.data() + kPacketHeadroom, size});
  }
  send_run(peer, settings, run, out, now);
  // The messages in out point into these buffers, so out takes them over.
  for (auto& buffer : staged) out.keep(std::move(buffer));
}

// Caller holds the peer's mutex. Non-retry calls are skipped within kRekeyTimeout of the last
// initiation. Out sends jc junk datagrams first, then the initiation, which follows s1 random
// bytes.
void Device::send_initiation_locked(const std::shared_ptr<Peer>& peer, bool retry, const Settings& settings,
                                    Outbox& out, SteadyTime now) {
  if (peer->removed) return;
  if (!retry && peer->last_sent_initiation && now - *peer->last_sent_initiation < kRekeyTimeout) return;
  if (!peer->endpoint.is_set() || !settings.identity.has_key) return;
  // The previous handshake's index is dropped before a new one is registered for this peer.
  if (peer->handshake.local_index != 0) indices_.remove(peer->handshake.local_index);
  const std::uint32_t index = indices_.add(peer);
  const Obfuscation& obfuscation = settings.obfuscation;
  std::uint8_t* buffer = out.scratch();
  std::uint8_t* message = buffer + obfuscation.s1;
  // On failure the new index is removed again, so indices_ holds no entry for an initiation never
  // sent.
  if (!create_initiation(settings.identity, peer->handshake, index, tai64n(options_.clock->wall()), message)) {
    indices_.remove(index);
    return;
  }
  // The type is replaced before the MACs are added, so the MACs cover the type that is sent.
  store_le32(message, obfuscation.type_of(MessageKind::initiation));
  peer->cookies.add_macs({message, initiation::kSize}, now);
  random_bytes({buffer, obfuscation.s1});

  for (std::uint32_t i = 0; i < obfuscation.jc; ++i) {
    // Example: jmin 40 and jmax 70 give span 31 and junk sizes from 40 to 70.
    const std::uint32_t span = obfuscation.jmax - obfuscation.jmin + 1;
    const std::size_t size = obfuscation.jmin + random_u32() % span;
    std::uint8_t* junk = out.scratch();
    random_bytes({junk, size});
    out.add(junk, size, peer->endpoint);
  }
  // tx_bytes counts the prefix and the initiation, not the junk.
  const std::size_t total = obfuscation.s1 + initiation::kSize;
  out.add(buffer, total, peer->endpoint);
  peer->tx_bytes.fetch_add(total, std::memory_order_relaxed);
  peer->last_sent_initiation = now;
  peer->timers.handshake_initiated(now, retry);
  peer->timers.any_authenticated_packet_sent();
  peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
}

}  // namespace veltrano::engine
