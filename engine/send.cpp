// Outbound: packets from the adapter to peers, handshake initiations, junk and keepalives.
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/device.h"
#include "engine/messages.h"

namespace veltrano::engine {
namespace {

bool usable_for_sending(const std::shared_ptr<Keypair>& keypair, SteadyTime now) {
  return keypair && now - keypair->created < kRejectAfterTime &&
         keypair->send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

}  // namespace

void Device::send_packets(std::span<Packet> packets, Outbox& out) {
  const SteadyTime now = options_.clock->now();
  const Settings current = settings();
  thread_local std::vector<SealJob> jobs;
  jobs.clear();
  for (Packet& packet : packets) {
    const auto addresses = packet_addresses(packet.data, packet.size);
    if (!addresses) continue;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(config_mutex_);
      peer = allowed_ips_.lookup(addresses->destination);
    }
    if (!peer) continue;
    if (auto job = prepare_transport(peer, current, packet.data, addresses->length, out, now)) {
      jobs.push_back(std::move(*job));
    }
  }
  // jobs is this thread's: the helpers reach it through the reference.
  auto seal = [&batch = jobs](std::size_t i) { seal_transport(batch[i]); };
  send_workers_->run(jobs.size(), seal);
  for (const SealJob& job : jobs) out.add(job.message, job.size, job.endpoint);
  jobs.clear();  // releases the keys of this batch
}

void Device::stage_locked(Peer& peer, const std::uint8_t* data, std::size_t size) {
  if (peer.staged.size() >= kStagedLimit) peer.staged.pop_front();
  std::vector<std::uint8_t> buffer(kPacketHeadroom + size + kPacketTailroom);
  if (size > 0) std::memcpy(buffer.data() + kPacketHeadroom, data, size);
  buffer.resize(kPacketHeadroom + size);
  peer.staged.push_back(std::move(buffer));
}

std::optional<Device::SealJob> Device::prepare_transport(const std::shared_ptr<Peer>& peer, const Settings& settings,
                                                         std::uint8_t* data, std::size_t size, Outbox& out,
                                                         SteadyTime now) {
  SealJob job;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->removed) return std::nullopt;
    if (!usable_for_sending(peer->keypairs.current(), now)) {
      stage_locked(*peer, data, size);
      if (size > 0) peer->timers.data_queued(now);
      send_initiation_locked(peer, false, settings, out, now);
      return std::nullopt;
    }
    if (!peer->endpoint.is_set()) return std::nullopt;
    job.keypair = peer->keypairs.current();
    job.counter = job.keypair->send_counter.fetch_add(1, std::memory_order_relaxed);
    if (job.counter >= kRejectAfterMessages) {
      stage_locked(*peer, data, size);
      return std::nullopt;
    }
    job.endpoint = peer->endpoint;
    // Either side asks for new keys after as many messages; only the initiator after a time.
    if (job.counter >= kRekeyAfterMessages ||
        (job.keypair->initiator && now - job.keypair->created >= kRekeyAfterTime)) {
      send_initiation_locked(peer, false, settings, out, now);
    }
    if (size > 0) peer->timers.data_sent(now);
    peer->timers.any_authenticated_packet_sent();
    peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
  }
  // Pad to a multiple of 16, but not beyond the MTU.
  const std::size_t mtu = static_cast<std::size_t>(std::max(mtu_.load(std::memory_order_relaxed), 0));
  std::size_t padded = (size + 15) & ~std::size_t{15};
  if (padded > mtu) padded = std::max(size, mtu);
  std::memset(data + size, 0, padded - size);

  job.message = data - transport::kHeaderSize;
  store_le32(job.message, settings.obfuscation.type_of(MessageKind::transport));
  store_le32(job.message + transport::kReceiver, job.keypair->remote_index);
  store_le64(job.message + transport::kCounter, job.counter);
  job.size = transport::kHeaderSize + padded + kTagSize;
  peer->tx_bytes.fetch_add(job.size, std::memory_order_relaxed);
  return job;
}

void Device::seal_transport(const SealJob& job) {
  std::uint8_t* plain = job.message + transport::kHeaderSize;
  const std::size_t size = job.size - transport::kHeaderSize - kTagSize;
  ChaChaPoly::of_this_thread().seal(job.keypair->send_key, job.counter, {plain, size}, {}, plain);
}

void Device::send_packet(const std::shared_ptr<Peer>& peer, const Settings& settings, std::uint8_t* data,
                         std::size_t size, Outbox& out, SteadyTime now) {
  const auto job = prepare_transport(peer, settings, data, size, out, now);
  if (!job) return;
  seal_transport(*job);
  ChaChaPoly::of_this_thread().forget_key();
  out.add(job->message, job->size, job->endpoint);
}

void Device::send_keepalive(const std::shared_ptr<Peer>& peer, const Settings& settings, Outbox& out,
                            SteadyTime now) {
  std::uint8_t* buffer = out.scratch();
  send_packet(peer, settings, buffer + kPacketHeadroom, 0, out, now);
}

void Device::send_staged(const std::shared_ptr<Peer>& peer, const Settings& settings, Outbox& out,
                         SteadyTime now) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard lock(peer->mutex);
    staged.swap(peer->staged);
  }
  for (auto& buffer : staged) {
    const std::size_t size = buffer.size() - kPacketHeadroom;
    buffer.resize(buffer.size() + kPacketTailroom);
    send_packet(peer, settings, buffer.data() + kPacketHeadroom, size, out, now);
    out.keep(std::move(buffer));
  }
}

void Device::send_initiation_locked(const std::shared_ptr<Peer>& peer, bool retry, const Settings& settings,
                                    Outbox& out, SteadyTime now) {
  if (peer->removed) return;
  if (!retry && peer->last_sent_initiation && now - *peer->last_sent_initiation < kRekeyTimeout) return;
  if (!peer->endpoint.is_set() || !settings.identity.has_key) return;
  if (peer->handshake.local_index != 0) indices_.remove(peer->handshake.local_index);
  const std::uint32_t index = indices_.add(peer);
  const Obfuscation& obfuscation = settings.obfuscation;
  std::uint8_t* buffer = out.scratch();
  std::uint8_t* message = buffer + obfuscation.s1;
  if (!create_initiation(settings.identity, peer->handshake, index, tai64n(options_.clock->wall()), message)) {
    indices_.remove(index);
    return;
  }
  store_le32(message, obfuscation.type_of(MessageKind::initiation));
  peer->cookies.add_macs({message, initiation::kSize}, now);
  random_bytes({buffer, obfuscation.s1});

  for (std::uint32_t i = 0; i < obfuscation.jc; ++i) {
    const std::uint32_t span = obfuscation.jmax - obfuscation.jmin + 1;
    const std::size_t size = obfuscation.jmin + random_u32() % span;
    std::uint8_t* junk = out.scratch();
    random_bytes({junk, size});
    out.add(junk, size, peer->endpoint);
  }
  const std::size_t total = obfuscation.s1 + initiation::kSize;
  out.add(buffer, total, peer->endpoint);
  peer->tx_bytes.fetch_add(total, std::memory_order_relaxed);
  peer->last_sent_initiation = now;
  peer->timers.handshake_initiated(now, retry);
  peer->timers.any_authenticated_packet_sent();
  peer->timers.any_authenticated_packet_traversal(now, peer->persistent_keepalive);
}

}  // namespace veltrano::engine
