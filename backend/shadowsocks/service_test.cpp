/*
 * Exercises ShadowsocksService against a fake tunnel system and a manually stepped ticker,
 * checking the statuses the recording emitter receives. Each test's manager builds the fake, whose
 * tun2socks exits or goes silent once a per-process temp file exists, so a test can end the tunnel
 * from outside. Polls happen only when pollUntilStable advances the ticker, which keeps the
 * polling path for drops apart from the immediate one for an unresponsive server. The unexpected_
 * promise is set by the unexpected-disconnect callback and is waited on with a timeout.
 */
#include "shadowsocks/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "connection/tests/manual_ticker.h"
#include "connection/tests/recording_emitter.h"
#include "shadowsocks/process/tests/fake_tunnel_system.h"

namespace veltrano::shadowsocks {
namespace {

using namespace std::chrono_literals;
using connection::kVPNDidFail;
using connection::kVPNStatusDidChange;
using Statuses = std::vector<std::string>;

// Valid connection params with the kill switch on; tests change single fields to make them fail.
nlohmann::json params() {
  return {{"tunnelIdentifier", "veltrano-ss"}, {"serverAddress", "10.30.0.2"}, {"serverPort", "8388"},
          {"password", "pw"}, {"method", "aes-256-gcm"}, {"primaryInterface", "eth0"}, {"killSwitch", true}};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps parallel test processes apart, and a leftover from an earlier run
    // is removed so the fake does not exit at once.
    exitFile_ = std::filesystem::temp_directory_path() / ("vts-exit-" + std::to_string(::getpid()));
    std::filesystem::remove(exitFile_);
    fake_.exitWhenExists = exitFile_;
    auto options = ShadowsocksService::defaultBridgeOptions();
    // The bridge gets ticker_'s handle, so its polls happen when the test ticks.
    options.makeTicker = [this] { return ticker_.handle(); };
    service_ = ShadowsocksService::create(
        emitter_, std::make_shared<process::ProcessManager>([this] { return fake_.make(); }), options);
    service_->SetOnUnexpectedDisconnect([this] { unexpected_.set_value(); });
  }
  void TearDown() override {
    // Close runs before the fixture's fields are destroyed, unhooking the callbacks that touch
    // them.
    service_->Close();
    std::filesystem::remove(exitFile_);
  }
  // Polls at t, t+2 s and t+4 s: the status is seen, then acted on as stable.
  void pollUntilStable() {
    // now_ persists across calls, so a second pollUntilStable continues from where the first left
    // the clock.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker_.tick(now_ += 2s));
  }
  Statuses statuses() const { return emitter_->firstArgs(kVPNStatusDidChange); }

  std::filesystem::path exitFile_;
  process::FakeTunnelSystem fake_;
  connection::ManualTicker ticker_;
  core::Clock::time_point now_ = core::Clock::now();
  std::shared_ptr<connection::RecordingEmitter> emitter_ = std::make_shared<connection::RecordingEmitter>();
  std::promise<void> unexpected_;
  std::unique_ptr<ShadowsocksService> service_;
};

TEST_F(ServiceTest, ConnectPushesConnectingThenConnectedAtOnce) {
  // Before any connection the counters read as zero and no device is recorded.
  EXPECT_EQ(service_->GetDataCounts(), (process::TrafficCounters{{"received", 0}, {"sent", 0}}));
  EXPECT_EQ(service_->GetTunnelDevice(), "");
  auto status = service_->Connect(params());
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, "connected");
  EXPECT_EQ(statuses(), (Statuses{"connecting", "connected"}));
  EXPECT_EQ(service_->GetCurrentVPNStatus(), "connected");
  EXPECT_FALSE(service_->GetConnectDate().empty());
  EXPECT_TRUE(service_->GetKillSwitchEnabled());
  EXPECT_EQ(service_->GetServerIP(), "10.30.0.2");
  EXPECT_EQ(service_->GetTunnelDevice(), "wintun");  // the kill switch lets this device through
  EXPECT_EQ(service_->GetDataCounts(), (process::TrafficCounters{{"received", 123456}, {"sent", 7890}}));
  // The password reaches tun2socks through its environment, not its arguments.
  EXPECT_EQ(fake_.env(), (std::vector<std::string>{"TUN2SOCKS_PASSWORD=pw"}));
  for (const std::string& arg : fake_.args()) EXPECT_EQ(arg.find("pw@"), std::string::npos) << arg;
}

TEST_F(ServiceTest, AFailedConnectReportsAndEndsDisconnected) {
  auto bad = params();
  // Method names are matched with their case, so the upper-case form fails in config building
  // before any tunnel starts.
  bad["method"] = "AES-256-GCM";
  auto status = service_->Connect(bad);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "unsupported encryption method: AES-256-GCM");
  EXPECT_EQ(statuses(), (Statuses{"connecting", "disconnected"}));
  EXPECT_EQ(emitter_->firstArgs(kVPNDidFail), (Statuses{"unsupported encryption method: AES-256-GCM"}));
  // No connect date was ever set, so it stays empty.
  EXPECT_EQ(service_->GetConnectDate(), "");
}

TEST_F(ServiceTest, ATunnelThatEndsByItselfIsAnUnexpectedDisconnect) {
  ASSERT_TRUE(service_->Connect(params()).has_value());
  pollUntilStable();
  // Creating the file makes the fake tun2socks exit; the loop then waits up to 10 s for the
  // manager to see it gone.
  std::ofstream(exitFile_) << "";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->GetCurrentVPNStatus() != "error" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(service_->GetCurrentVPNStatus(), "error");
  // Per pollUntilStable, the error status counts as a drop only after polls see it as stable.
  pollUntilStable();
  EXPECT_EQ(unexpected_.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(statuses(), (Statuses{"connecting", "connected", "error"}));
  EXPECT_EQ(service_->GetConnectDate(), "");
}

// tun2socks' verdict is a drop at once: no poll of the status has to see it first.
TEST_F(ServiceTest, AServerThatStopsAnsweringIsAnUnexpectedDisconnectAtOnce) {
  // The fake falls silent instead of exiting, and no ticks follow, so only the unresponsive-server
  // callback can report this drop.
  fake_.exitWhenExists.clear();
  fake_.silentWhenExists = exitFile_;
  ASSERT_TRUE(service_->Connect(params()).has_value());
  std::ofstream(exitFile_) << "";
  EXPECT_EQ(unexpected_.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(statuses(), (Statuses{"connecting", "connected", "error"}));
  EXPECT_EQ(service_->GetCurrentVPNStatus(), "error");
}

TEST_F(ServiceTest, ARequestedDisconnectIsNeverUnexpected) {
  ASSERT_TRUE(service_->Connect(params()).has_value());
  pollUntilStable();
  auto status = service_->Disconnect();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "disconnected");
  pollUntilStable();
  EXPECT_EQ(statuses(), (Statuses{"connecting", "connected", "disconnecting", "disconnected"}));
  // wait_for(0s) checks, without waiting, that the callback has not fired.
  EXPECT_EQ(unexpected_.get_future().wait_for(0s), std::future_status::timeout);
  // With the tunnel stopped the counters read as zero again.
  EXPECT_EQ(service_->GetDataCounts(), (process::TrafficCounters{{"received", 0}, {"sent", 0}}));
}


}  // namespace
}  // namespace veltrano::shadowsocks
