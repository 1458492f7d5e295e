// The engine: one WireGuard/AmneziaWG interface on a TUN device, configured through the
// cross-platform configuration protocol.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/allowed_ips.h"
#include "engine/bind.h"
#include "engine/bind_udp.h"
#include "engine/clock.h"
#include "engine/cookie.h"
#include "engine/index_table.h"
#include "engine/noise.h"
#include "engine/obfuscation.h"
#include "engine/peer.h"
#include "engine/rate_limiter.h"
#include "engine/tun.h"
#include "engine/uapi.h"
#include "engine/workers.h"

namespace veltrano::engine {

enum class LogLevel { silent, error, verbose };
using Logger = std::function<void(LogLevel level, std::string_view message)>;

// Room the data path needs around a plaintext packet to encrypt it in place.
inline constexpr std::size_t kPacketHeadroom = 16;
inline constexpr std::size_t kPacketTailroom = 32;

struct DeviceOptions {
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  BindFactory bind_factory = open_udp_bind;
  Logger logger;            // empty: no log
  // Called once, from the engine's thread, when the adapter goes away (the interface was deleted).
  std::function<void()> on_adapter_gone;
  bool run_threads = true;  // false: the caller drives the data path and timers (tests)
};

// Datagrams and control messages a thread of the engine sends in one batch.
class Outbox {
 public:
  static constexpr std::size_t kScratchSize = 2048;
  Outbox();
  // A buffer of kScratchSize bytes that stays valid until flush.
  std::uint8_t* scratch();
  // Keeps a buffer alive until flush.
  void keep(std::vector<std::uint8_t>&& buffer);
  void add(std::uint8_t* data, std::size_t size, const Endpoint& to);
  void flush(Bind* bind);
  bool empty() const { return datagrams_.empty(); }

 private:
  std::vector<Datagram> datagrams_;
  std::vector<std::unique_ptr<std::uint8_t[]>> scratch_;
  std::size_t scratch_used_ = 0;
  std::vector<std::vector<std::uint8_t>> kept_;
};

class Device {
 public:
  // Starts the engine on an adapter with a bind on a random port and no key; configure it with ipc_set.
  static std::expected<std::unique_ptr<Device>, std::string> create(std::unique_ptr<TunDevice> tun,
                                                                    DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the lines of a "set" request; all or nothing.
  std::expected<void, UapiError> ipc_set(std::string_view text);
  // The lines of a "get" answer, ending with "errno=0\n\n".
  std::string ipc_get();
  // Stops every thread, closes the bind and the adapter and zeroes all keys. Idempotent.
  void close();
  std::string name() const;
  std::uint16_t listen_port() const;

  // Data path, also driven directly by tests when run_threads is false.
  // Packets from the adapter; each needs kPacketHeadroom bytes before and kPacketTailroom after it.
  void send_packets(std::span<Packet> packets, Outbox& out);
  // Datagrams from the network; they are decrypted in place.
  void receive_datagrams(std::span<Datagram> datagrams, Outbox& out);
  void process_handshakes(Outbox& out);
  void run_timers(Outbox& out);
  void flush(Outbox& out);
  // Handshake messages waiting for the handshake thread.
  std::size_t pending_handshakes() const;
  // Bytes sent to and received from all peers: the counters of an ipc_get without the keys it holds.
  struct Traffic {
    std::uint64_t sent = 0, received = 0;
  };
  Traffic traffic() const;
  // The liveness of the peer with this public key; nothing when there is no such peer.
  std::optional<PeerLiveness> peer_liveness(const Key& public_key) const;
  // Sends a handshake initiation to the peer now instead of waiting for data or a keepalive to
  // ask for one; nothing when one went out within the retry interval. False for an unknown peer.
  bool initiate_handshake(const Key& public_key);
  // Sends a handshake initiation now, within the retry interval too: a watch that suspects the
  // peer paces its probes itself. False for an unknown peer.
  bool probe_peer(const Key& public_key);

 private:
  friend struct DeviceInternals;  // tests drive a peer the way an engine thread holds it

  struct HandshakeWork {
    std::vector<std::uint8_t> data;
    MessageKind kind;
    Endpoint from;
  };
  struct Settings {
    StaticIdentity identity;
    Obfuscation obfuscation;
    ~Settings() { wipe(identity.private_key); }
  };

  Device(std::unique_ptr<TunDevice> tun, DeviceOptions options, std::unique_ptr<Bind> bind);
  void log(LogLevel level, std::string_view message) const;
  void start_threads();
  // The data path's threads: one per direction, or one for both (data_loop).
  void tun_loop();
  void udp_loop();
  void data_loop();
  // The adapter went away while the device was running.
  void adapter_gone();
  void handshake_loop();
  void timer_loop();

  Settings settings() const;
  std::shared_ptr<Bind> bind() const;
  std::shared_ptr<Peer> peer_by_key(const Key& key) const;
  std::vector<std::shared_ptr<Peer>> all_peers() const;

  std::expected<void, UapiError> apply(DeviceChange& change);
  void apply_peer(const PeerChange& change, const Key& own_public);
  void remove_peer_locked(const std::shared_ptr<Peer>& peer);

  void zero_keys_locked(Peer& peer);

  // A transport message made ready in order, to be sealed on any thread.
  struct SealJob {
    std::shared_ptr<Keypair> keypair;
    std::uint64_t counter = 0;
    std::uint8_t* message = nullptr;  // header, then the padded plaintext
    std::size_t size = 0;             // of the sealed message
    Endpoint endpoint;
  };
  // A transport message to open on any thread, then to deliver in order.
  struct OpenJob {
    Datagram* datagram = nullptr;
    std::shared_ptr<Keypair> keypair;
    std::shared_ptr<Peer> peer;
    std::uint64_t counter = 0;
    bool authentic = false;
  };

  // Sending (send.cpp). The *_locked functions need peer.mutex.
  // The peer of each packet (nullptr: none, or not an IP packet), whose size it cuts to the length
  // its header gives.
  void route(std::span<Packet> packets, std::vector<std::shared_ptr<Peer>>& peers);
  // Adds the seal jobs of a run of packets to one peer to `jobs` (under one lock of the peer), or
  // stages the packets until there are keys.
  void prepare_transport(const std::shared_ptr<Peer>& peer, const Settings& settings, std::span<Packet> run,
                         Outbox& out, SteadyTime now, std::vector<SealJob>& jobs);
  static void seal_transport(const SealJob& job);
  // Seals and sends a run of packets on this thread.
  void send_run(const std::shared_ptr<Peer>& peer, const Settings& settings, std::span<Packet> run, Outbox& out,
                SteadyTime now);
  void stage_locked(Peer& peer, const std::uint8_t* data, std::size_t size);
  bool send_initiation_now(const Key& public_key, bool retry);
  void send_initiation_locked(const std::shared_ptr<Peer>& peer, bool retry, const Settings& settings, Outbox& out,
                              SteadyTime now);
  void send_staged(const std::shared_ptr<Peer>& peer, const Settings& settings, Outbox& out, SteadyTime now);
  void send_keepalive(const std::shared_ptr<Peer>& peer, const Settings& settings, Outbox& out, SteadyTime now);

  // Receiving (receive.cpp).
  // The job of a transport message; `previous`, the job before it, saves the index lookup when it
  // went to the same index.
  std::optional<OpenJob> prepare_open(Datagram& datagram, const OpenJob* previous, SteadyTime now);
  static void open_transport(OpenJob& job);
  // Delivers a run of opened messages under one session: replay filter, peer state, then the
  // packets the peer may send from.
  void deliver_transport(std::span<OpenJob> run, const Settings& settings, std::vector<Packet>& to_tun, SteadyTime now,
                         Outbox& out);
  void admit_to_tun(std::span<const OpenJob> run, const std::shared_ptr<Peer>& peer, std::vector<Packet>& to_tun);
  void receive_cookie_reply(const std::uint8_t* message, SteadyTime now);
  void queue_handshake(const Datagram& datagram, const Obfuscation::Classified& what, const Settings& settings,
                       SteadyTime now, Outbox& out);
  bool under_load(SteadyTime now);
  void handle_initiation(const HandshakeWork& work, const Settings& settings, Outbox& out, SteadyTime now);
  void handle_response(const HandshakeWork& work, const Settings& settings, Outbox& out, SteadyTime now);
  // Sends a cookie reply unless the message carries a valid mac2; true when it did.
  bool answer_with_cookie(const Endpoint& from, std::span<const std::uint8_t> message, const Settings& settings,
                          Outbox& out, SteadyTime now);

  const DeviceOptions options_;
  const std::unique_ptr<TunDevice> tun_;
  std::atomic<int> mtu_;

  mutable std::shared_mutex config_mutex_;  // guards the fields below
  StaticIdentity identity_;
  Obfuscation obfuscation_;
  std::uint32_t fwmark_ = 0;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIps<std::shared_ptr<Peer>> allowed_ips_;

  mutable std::mutex bind_mutex_;  // guards bind_
  std::shared_ptr<Bind> bind_;

  IndexTable indices_;

  CookieChecker cookie_checker_;
  HandshakeRateLimiter handshake_limiter_;

  mutable std::mutex handshake_mutex_;  // guards the three fields below
  std::condition_variable handshake_cv_;
  std::deque<HandshakeWork> handshake_queue_;
  std::optional<SteadyTime> last_under_load_;

  std::mutex stop_mutex_;  // guards stopping_ for the timer thread's wait
  std::condition_variable stop_cv_;
  std::atomic<bool> stopping_{false};
  std::once_flag close_once_;
  std::vector<std::thread> threads_;
  std::unique_ptr<BatchWorkers> send_workers_;
  std::unique_ptr<BatchWorkers> receive_workers_;
};

}  // namespace veltrano::engine
