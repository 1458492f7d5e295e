// A tunnel is up only after its first handshake with the server: a real engine answers as the
// server on loopback, the tunnel's device is in memory and its system changes are recorded.

#include "wireguard/process/tunnel_process.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/device.h"
#include "engine/tests/fakes.h"
#include "engine/tests/memory_watch.h"
#include "engine/uapi.h"
#include "wireguard/process/first_handshake.h"
#include "wireguard/process/tests/test_keys.h"

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;

std::string base64(const engine::Key& key) {
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

engine::Key keyFromHex(const char* hex) { return engine::key_from_hex(hex).value(); }

// The system changes that are in place: added ones enter, removed ones leave.
class LiveChanges {
 public:
  explicit LiveChanges(std::shared_ptr<std::set<std::string>> live) : live_(std::move(live)) {}
  core::Status add(const std::string& change) {
    std::lock_guard lock(mu_);
    live_->insert(change);
    return {};
  }
  void remove(const std::string& change) {
    std::lock_guard lock(mu_);
    live_->erase(change);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::set<std::string>> live_;
};

// The machine passes every check; the address and link belong to the device and go with it.
class PassingChecks : public SystemNetwork {
 public:
  core::Status validateAdministratorPrivileges() override { return {}; }
  core::Status validateTunDriver() override { return {}; }
  core::Status validateNetworkStack() override { return {}; }
  void validateNoConflictingVPNs(const std::string&) override {}
  void validateFirewallCompatibility() override {}
  void validateRoutingConflicts() override {}
  core::Status validateIPAddressConflicts(const std::string&, const std::string&) override { return {}; }
  core::Status ping(const std::string&) override { return {}; }
  core::Status bringUp(const std::string&) override { return {}; }
  core::Result<bool> interfaceReady(const std::string&) override { return true; }
  core::Status setAddress(const std::string&, const std::string&) override { return {}; }
};

// Routes, DNS, the guard and tuning, recorded while they are in place.
class RecordingNetwork : public network::SystemNetwork {
 public:
  explicit RecordingNetwork(std::shared_ptr<std::set<std::string>> live) : changes_(std::move(live)) {}

  void removeLeftovers() override {}
  core::Result<network::Gateway> getDefaultGateway(bool) override { return network::Gateway{"192.168.77.1", "eth-test"}; }
  core::Status addServerRoute(const std::string& server, const network::Gateway&) override {
    return changes_.add("server route " + server);
  }
  void removeServerRoute(const std::string& server) override { changes_.remove("server route " + server); }
  core::Status addRoute(const std::string&, const RouteEntry& route) override { return changes_.add("route " + route.prefix); }
  void removeRoute(const std::string&, const RouteEntry& route) override { changes_.remove("route " + route.prefix); }
  core::Status setDNS(const std::string& device, const std::vector<std::string>&) override {
    return changes_.add("dns " + device);
  }
  void revertDNS(const std::string& device) override { changes_.remove("dns " + device); }
  core::Status addGuard(const network::GuardSpec&) override { return changes_.add("guard"); }
  void removeGuard() override { changes_.remove("guard"); }
  void applyTuning(const std::string&) override { changes_.add("tuning"); }
  void removeTuning() override { changes_.remove("tuning"); }

 private:
  LiveChanges changes_;
};

// An in-memory device that tells when it was closed.
class WatchedTun : public engine::TunDevice {
 public:
  explicit WatchedTun(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  std::string name() const override { return inner_.name(); }
  int mtu() const override { return inner_.mtu(); }
  std::size_t read(std::span<engine::Packet> slots) override { return inner_.read(slots); }
  void write(std::span<const engine::Packet> packets) override { inner_.write(packets); }
  void close() override {
    closed_->store(true);
    inner_.close();
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  engine::test::MemoryTun inner_;
};

// Our engine as the server, on a loopback port, with the tunnel's key A as its one peer.
struct LoopbackServer {
  LoopbackServer() {
    device = engine::Device::create(std::make_unique<engine::test::MemoryTun>()).value();
    const auto applied = device->ipc_set("private_key=" + std::string(test::kKeyBHex) + "\npublic_key=" +
                                         engine::key_to_hex(engine::x25519_public(keyFromHex(test::kKeyAHex))) +
                                         "\nallowed_ip=10.66.0.2/32\n");
    EXPECT_TRUE(applied);
  }
  ~LoopbackServer() { device->close(); }
  std::string publicKey() const { return base64(engine::x25519_public(keyFromHex(test::kKeyBHex))); }
  std::unique_ptr<engine::Device> device;
};

std::string configFor(const std::string& serverKey, std::uint16_t port) {
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = {}\n"
      "AllowedIPs = 10.66.0.0/24\nEndpoint = 127.0.0.1:{}\n",
      test::kKeyA, serverKey, port);
}

// The options of a tunnel whose system changes are recorded in `live` and whose device tells when
// it was closed.
TunnelProcessOptions recordedOptions(std::shared_ptr<std::set<std::string>> live, std::shared_ptr<std::atomic<bool>> tunClosed) {
  TunnelProcessOptions options;
  options.makeNetwork = [](CommandRunner&) { return std::make_unique<PassingChecks>(); };
  options.makeNetworkChanges = [live](network::Commands) { return std::make_unique<RecordingNetwork>(live); };
  options.makeTun = [tunClosed](const std::string&, int) -> std::expected<std::unique_ptr<engine::TunDevice>, std::string> {
    return std::make_unique<WatchedTun>(tunClosed);
  };
  return options;
}

struct StartCase {
  const char* name;
  bool rightServerKey;
  core::Clock::duration handshakeLimit;
  const char* failure;  // empty: the tunnel comes up
};

TEST(TunnelProcessStart, ConnectedOnlyAfterTheFirstHandshakeElseUndone) {
  const StartCase cases[] = {
      {"server answers", true, 10s, ""},
      {"wrong server key", false, 1500ms, "no handshake with the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    auto live = std::make_shared<std::set<std::string>>();
    auto tunClosed = std::make_shared<std::atomic<bool>>(false);
    TunnelProcessOptions options = recordedOptions(live, tunClosed);
    options.handshakeLimit = c.handshakeLimit;
    TunnelProcess tunnel(options);
    const std::string config = configFor(c.rightServerKey ? server.publicKey() : test::kKeyB, server.device->listen_port());

    auto ready = core::Context::withCancel(core::Context::background());
    core::Status result;
    const auto start = core::Clock::now();
    std::thread run([&] { result = tunnel.RunWithConfigEnhanced(config, [&] { ready.cancel(); }, nullptr); });
    if (*c.failure == '\0') {
      ASSERT_TRUE(ready.waitFor(c.handshakeLimit)) << "never came up";
      EXPECT_TRUE(tunnel.IsRunning());
      EXPECT_TRUE(live->contains("route 10.66.0.0/24"));
      tunnel.Stop();
      run.join();
      EXPECT_TRUE(result) << result.error().text();
    } else {
      run.join();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.failure);
      EXPECT_TRUE(result.error().is(kNoHandshake));
      EXPECT_FALSE(ready.done());
      EXPECT_LT(core::Clock::now() - start, c.handshakeLimit + kStartUndoAllowance);
    }
    EXPECT_FALSE(tunnel.IsRunning());
    EXPECT_TRUE(tunClosed->load());
    EXPECT_TRUE(live->empty()) << fmt::format("{}", fmt::join(*live, ", "));
  }
}

// The way out toward the server as the test sets it. Each look is counted, so that the test knows
// when the tunnel has seen a way out before it sets the next.
class ScriptedPath {
 public:
  explicit ScriptedPath(network::Path path) : path_(std::move(path)) {}
  network::Path look() {
    std::lock_guard lock(mu_);
    ++looks_;
    seen_.notify_all();
    return path_;
  }
  // Sets the way out and waits for a look that finds it.
  bool setAndAwaitLook(network::Path path) {
    std::unique_lock lock(mu_);
    path_ = std::move(path);
    const int wanted = looks_ + 1;
    return seen_.wait_for(lock, 10s, [&] { return looks_ >= wanted; });
  }

 private:
  std::mutex mu_;
  std::condition_variable seen_;
  network::Path path_;
  int looks_ = 0;
};

TEST(TunnelProcessWatch, AChangeOfNetworkBringsAFreshHandshakeNotADeadServer) {
  const network::Path wired{true, "192.168.1.20"}, wireless{true, "10.5.0.7"}, none{false, ""};
  struct Case {
    const char* name;
    std::vector<network::Path> steps;  // the ways out the tunnel finds after the one of its connect, `wired`
  };
  const Case cases[] = {
      {"another link, another address", {wireless}},
      {"the network gone, then back", {none, wired}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    const engine::Key client = engine::x25519_public(keyFromHex(test::kKeyAHex));
    ScriptedPath path(wired);
    TunnelProcessOptions options =
        recordedOptions(std::make_shared<std::set<std::string>>(), std::make_shared<std::atomic<bool>>(false));
    options.pathTo = [&path](const std::string&) { return path.look(); };
    TunnelProcess tunnel(options);
    auto ready = core::Context::withCancel(core::Context::background());
    std::thread run([&] {
      EXPECT_TRUE(tunnel.RunWithConfigEnhanced(configFor(server.publicKey(), server.device->listen_port()),
                                               [&] { ready.cancel(); }, nullptr));
    });
    ASSERT_TRUE(ready.waitFor(10s)) << "never came up";
    // No wait for the watch's first tick: a change at once after the connect counts as well.
    const auto connected = server.device->peer_liveness(client)->last_handshake;
    ASSERT_TRUE(connected.has_value());
    for (const auto& step : c.steps) ASSERT_TRUE(path.setAndAwaitLook(step));
    auto waited = core::Context::withTimeout(core::Context::background(), 10s);
    while (server.device->peer_liveness(client)->last_handshake == connected && !waited.waitFor(20ms)) {
    }
    EXPECT_NE(server.device->peer_liveness(client)->last_handshake, connected) << "no fresh handshake";
    EXPECT_FALSE(tunnel.ServerUnresponsive());
    tunnel.Stop();
    run.join();
  }
}

TEST(FirstHandshake, EndsWithTheHandshakeTheLimitOrTheTunnel) {
  struct Case {
    const char* name;
    int completesOnCheck;  // 0: never
    bool limitPassed;
    bool tunnelStopped;
    const char* failure;
  };
  const Case cases[] = {
      {"already done", 1, false, false, ""},
      {"done on a later check", 4, false, false, ""},
      {"done although the limit passed", 1, true, false, ""},
      {"limit passed", 0, true, false, "no handshake with the server"},
      {"tunnel stopped", 0, false, true, "no handshake with the server: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = core::Context::withCancel(core::Context::background());
    if (c.tunnelStopped) ctx.cancel();
    const auto deadline = c.limitPassed ? core::Clock::now() : core::Clock::now() + 30s;
    int checks = 0;
    auto result = awaitFirstHandshake(ctx, deadline, [&] { return ++checks == c.completesOnCheck; });
    if (*c.failure == '\0') {
      EXPECT_TRUE(result) << result.error().text();
      EXPECT_EQ(checks, c.completesOnCheck);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.failure);
    }
  }
}

// The traffic counters are read every 2 s while connected: the read leaves no text of the keys in
// memory it frees (the engine's "get" text holds them).
TEST(TunnelProcessStats, CountersReadLeavesNoKeyTextInFreedMemory) {
  LoopbackServer server;
  auto live = std::make_shared<std::set<std::string>>();
  TunnelProcessOptions options;
  options.makeNetwork = [](CommandRunner&) { return std::make_unique<PassingChecks>(); };
  options.makeNetworkChanges = [live](network::Commands) { return std::make_unique<RecordingNetwork>(live); };
  options.makeTun = [](const std::string&, int) -> std::expected<std::unique_ptr<engine::TunDevice>, std::string> {
    return std::make_unique<engine::test::MemoryTun>();
  };
  TunnelProcess tunnel(options);
  auto ready = core::Context::withCancel(core::Context::background());
  core::Status result;
  std::thread run([&] {
    result = tunnel.RunWithConfigEnhanced(configFor(server.publicKey(), server.device->listen_port()),
                                          [&] { ready.cancel(); }, nullptr);
  });
  ASSERT_TRUE(ready.waitFor(10s)) << "never came up";

  const std::string keyA = test::kKeyAHex, keyB = test::kKeyBHex;
  const std::vector<std::vector<std::uint8_t>> keys = {{keyA.begin(), keyA.end()}, {keyB.begin(), keyB.end()}};
  // The watch sees a "get" text freed unwiped: the server's holds its key B.
  engine::test::watch_freed(keys);
  { EXPECT_NE(server.device->ipc_get().find(keyB), std::string::npos); }
  EXPECT_GE(engine::test::stop_watching_freed(), 1u);

  engine::test::watch_freed(keys);
  auto counts = tunnel.GetStats();
  EXPECT_EQ(engine::test::stop_watching_freed(), 0u);
  ASSERT_TRUE(counts) << counts.error().text();
  // The handshake went both ways.
  EXPECT_GT(counts->sent, 0u);
  EXPECT_GT(counts->received, 0u);

  tunnel.Stop();
  run.join();
  EXPECT_TRUE(result) << result.error().text();
}

}  // namespace
}  // namespace veltrano::wireguard::process
