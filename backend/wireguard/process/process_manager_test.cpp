/*
 * Drives ProcessManager with fake tunnels and a fake resolver, and checks the exact error texts,
 * the retry counter and status through a tunnel's life. The fixture queues the tunnels that
 * successive starts take, in order. A start that fails before a run is created takes no tunnel, so
 * those tests queue none.
 */
#include "wireguard/process/process_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "wireguard/process/tests/fake_host_resolver.h"
#include "wireguard/process/tests/fake_tunnel.h"
#include "wireguard/process/tests/test_keys.h"

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The defaults make a valid config; the parameters break just the endpoint or the peer's key.
std::string validConfig(const std::string& endpoint = "192.0.2.1:51820", const std::string& publicKey = kKeyB) {
  return fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = {}\nEndpoint = {}\n",
                     kKeyA, publicKey, endpoint);
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  // The next tunnels the manager makes, in order.
  void nextTunnels(std::vector<std::shared_ptr<FakeTunnel>> tunnels) {
    std::lock_guard lock(mu_);
    tunnels_ = std::move(tunnels);
  }

  // makeTunnel can run on a test's own starter thread, so taking from the queue shares mu_ with
  // nextTunnels.
  std::unique_ptr<ProcessManager> makeManager(core::Clock::duration startTimeout = 15s) {
    ProcessManagerOptions options;
    options.makeTunnel = [this]() -> std::shared_ptr<Tunnel> {
      std::lock_guard lock(mu_);
      auto t = tunnels_.front();
      tunnels_.erase(tunnels_.begin());
      return t;
    };
    options.resolver = resolver;
    options.startTimeout = startTimeout;
    return std::make_unique<ProcessManager>(options);
  }

  std::shared_ptr<FakeHostResolver> resolver = std::make_shared<FakeHostResolver>();
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels_;
};

// An empty string stands for success.
std::string errorText(const core::Status& s) { return s ? "" : s.error().text(); }

// The same invalid text fails with its cause the first time and with the cached text the second.
// Validation failures leave the retry count at 0.
TEST_F(ProcessManagerTest, ValidationFailuresAreWrappedAndCached) {
  auto manager = makeManager();
  std::string noPeer = "[Interface]\nPrivateKey = x\nPublicKey = y\nEndpoint = z\n";
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", noPeer)),
            "configuration validation failed: missing [Peer] section");
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", noPeer)),
            "configuration validation failed: cached validation failed");
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig("192.0.2.1:51820", kKey31))),
            "configuration validation failed: invalid public key: key must be exactly 32 bytes, got 31");
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig("192.0.2.1"))),
            "configuration validation failed: invalid endpoint format: address 192.0.2.1: missing port in address");
  EXPECT_EQ(manager->GetRetryCount(), 0);
  EXPECT_EQ(manager->GetTunnelStatus(), "stopped");
}

TEST_F(ProcessManagerTest, EndpointResolutionFailure) {
  resolver->set(AddressFamily::ipv4, {core::fail("lookup vpn.test: no such host")});
  auto manager = makeManager();
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig("vpn.test:51820"))),
            "endpoint resolution failed: DNS resolution failed for vpn.test: lookup vpn.test: no such host");
}

// The failures count 1 ("boom"), then 2 (wrapped, count reset), then 1 again. The ok tunnel resets
// the count to 0. The fifth start first stops ok, and its failure becomes the last error.
TEST_F(ProcessManagerTest, RunFailuresInARowAreWrappedEverySecondTime) {
  auto ok = std::make_shared<FakeTunnel>(FakeTunnel::Run::up);
  nextTunnels({std::make_shared<FakeTunnel>(FakeTunnel::Run::fail, "boom"),
               std::make_shared<FakeTunnel>(FakeTunnel::Run::fail, "boom"),
               std::make_shared<FakeTunnel>(FakeTunnel::Run::fail, "boom"), ok,
               std::make_shared<FakeTunnel>(FakeTunnel::Run::fail, "boom")});
  auto manager = makeManager();
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig())), "boom");
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig())), "connection failed after 2 attempts: boom");
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig())), "boom");
  EXPECT_EQ(manager->GetRetryCount(), 1);
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig())), "");
  EXPECT_EQ(manager->GetRetryCount(), 0);
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig())), "boom");
  EXPECT_TRUE(ok->stopped());
  EXPECT_EQ(manager->GetLastError()->text(), "boom");
}

// The timeout text formats the 50ms limit, and the timed-out tunnel is stopped and unpublished.
TEST_F(ProcessManagerTest, TunnelThatNeverComesUpHitsTheStartLimit) {
  auto tunnel = std::make_shared<FakeTunnel>(FakeTunnel::Run::neverUp);
  nextTunnels({tunnel});
  auto manager = makeManager(50ms);
  EXPECT_EQ(errorText(manager->StartTunnelWithConfig("veltrano", validConfig())), "tunnel startup timeout after 50ms");
  EXPECT_TRUE(tunnel->stopped());
  EXPECT_EQ(manager->GetTunnelStatus(), "stopped");
  EXPECT_EQ(manager->GetTunnelName(), "");
}

TEST_F(ProcessManagerTest, StatusThroughATunnelsLife) {
  auto tunnel = std::make_shared<FakeTunnel>(FakeTunnel::Run::upWhenAllowed);
  nextTunnels({tunnel});
  auto manager = makeManager();
  EXPECT_EQ(manager->GetTunnelStatus(), "stopped");
  EXPECT_EQ(manager->GetManagerStatus(), "stopped");
  manager->StartManager();
  EXPECT_EQ(manager->GetManagerStatus(), "running");

  core::Status started;
  // started is written on the thread and read only after join.
  std::thread starter([&] { started = manager->StartTunnelWithConfig("veltrano", validConfig()); });
  // Handed over but not yet up reads "error".
  while (manager->GetTunnelName().empty()) std::this_thread::yield();
  EXPECT_EQ(manager->GetTunnelStatus(), "error");
  tunnel->allow();
  starter.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(manager->GetTunnelStatus(), "running");
  EXPECT_EQ(manager->GetTunnelName(), "veltrano");
  // 20 is the fake tunnel's sent count.
  EXPECT_EQ(manager->GetTunnelStats()->sent, 20u);
  tunnel->unresponsive_.store(true);  // the server stopped answering
  EXPECT_EQ(manager->GetTunnelStatus(), "error");
  tunnel->unresponsive_.store(false);  // and answers again
  EXPECT_EQ(manager->GetTunnelStatus(), "running");
  tunnel->errors_.store(kHighErrorCount);
  EXPECT_EQ(manager->GetTunnelStatus(), "error");

  manager->StopTunnel();
  EXPECT_TRUE(tunnel->stopped());
  EXPECT_EQ(manager->GetTunnelStatus(), "stopped");
  // With no tunnel, stats are zero counts rather than an error.
  EXPECT_EQ(manager->GetTunnelStats()->received, 0u);
  manager->StopTunnel();  // nothing to stop
  manager->Close();
  EXPECT_EQ(manager->GetManagerStatus(), "stopped");
}

}  // namespace
}  // namespace veltrano::wireguard::process
