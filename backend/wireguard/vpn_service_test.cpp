/*
 * Tests VPNService with a fake tunnel that comes up, a fake host resolver, a manual ticker for the
 * status bridge and an emitter that records every event. SetUp builds a fresh service for each
 * test. The tests check return values, getters and the exact order of status events.
 */
#include "wireguard/vpn_service.h"

#include <gtest/gtest.h>

#include "connection/tests/manual_ticker.h"
#include "connection/tests/recording_emitter.h"
#include "wireguard/process/tests/fake_host_resolver.h"
#include "wireguard/process/tests/fake_tunnel.h"
#include "wireguard/process/tests/test_keys.h"

namespace veltrano::wireguard {
namespace {

using namespace connection;
using process::test::FakeTunnel;
using Strings = std::vector<std::string>;

// Valid parameters: two test keys, a /32 client address, a server in a documentation address
// range, port 51820, and the kill switch on.
nlohmann::json params() {
  return {{"clientPrivateKey", process::test::kKeyA}, {"clientAddress", "10.8.0.2/32"},
          {"serverPublicKey", process::test::kKeyB},  {"serverAddress", "192.0.2.1"},
          {"serverPort", 51820},                      {"killSwitch", true}};
}

class VPNServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VPNServiceOptions options;
    // Every tunnel the manager asks for is this one fake, so the test can later check whether it
    // was stopped.
    options.manager.makeTunnel = [this]() -> std::shared_ptr<process::Tunnel> { return tunnel; };
    options.manager.resolver = std::make_shared<process::test::FakeHostResolver>();
    options.bridge.makeTicker = [this] { return ticker.handle(); };
    service = std::make_unique<VPNService>(emitter, options);
  }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  ManualTicker ticker;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>(FakeTunnel::Run::up);
  std::unique_ptr<VPNService> service;
};

TEST_F(VPNServiceTest, ConnectAndDisconnect) {
  EXPECT_EQ(service->GetCurrentVPNStatus(), "disconnected");
  auto connected = service->Connect(params());
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(*connected, "connected");
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{"connecting", "connected"}));
  EXPECT_EQ(service->GetCurrentVPNStatus(), "connected");
  EXPECT_NE(service->GetConnectDate(), "");
  // The fake tunnel's counters are 10 received and 20 sent.
  EXPECT_EQ(service->GetDataCounts(), (nlohmann::json{{"received", 10}, {"sent", 20}}));
  EXPECT_TRUE(service->GetKillSwitchEnabled());
  EXPECT_EQ(service->GetServerIP(), "192.0.2.1");

  EXPECT_EQ(service->Disconnect(), "disconnected");
  EXPECT_TRUE(tunnel->stopped());
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_EQ(service->GetConnectDate(), "");
  // After Disconnect the counts fall back to zeros.
  EXPECT_EQ(service->GetDataCounts(), (nlohmann::json{{"received", 0}, {"sent", 0}}));
  EXPECT_TRUE(emitter->firstArgs(kVPNDidFail).empty());
}

TEST_F(VPNServiceTest, FailedConnectReportsTheErrorAndKeepsEarlierSettings) {
  ASSERT_TRUE(service->Connect(params()));
  auto p = params();
  p.erase("killSwitch");
  // A 31-byte server key makes the second Connect fail. Because killSwitch is removed, the later
  // check shows the earlier setting still holds.
  p["serverPublicKey"] = process::test::kKey31;
  auto failed = service->Connect(p);
  ASSERT_FALSE(failed);
  const std::string want = "configuration validation failed: invalid public key: key must be exactly 32 bytes, got 31";
  EXPECT_EQ(failed.error().text(), want);
  EXPECT_EQ(emitter->firstArgs(kVPNDidFail), Strings{want});
  // The failed attempt appends "connecting" then "disconnected" after the earlier "connected",
  // with no "disconnecting" step.
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{"connecting", "connected", "connecting", "disconnected"}));
  EXPECT_TRUE(service->GetKillSwitchEnabled());
}

}  // namespace
}  // namespace veltrano::wireguard
