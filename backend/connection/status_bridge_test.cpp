#include "connection/status_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "connection/tests/manual_ticker.h"
#include "connection/tests/recording_emitter.h"
#include "core/clock_text.h"

namespace veltrano::connection {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const auto kStart = core::Clock::time_point{} + 1h;
const auto kConnectTime = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55);

class StatusBridgeTest : public ::testing::Test {
 protected:
  StatusBridgeTest() {
    StatusBridge::Options options;
    options.makeTicker = [this] { return ticker.handle(); };
    options.wallClock = [] { return kConnectTime; };
    bridge = std::make_unique<StatusBridge>(emitter, [this] { return readStatus(); }, options);
    bridge->setOnUnexpectedDisconnect([this] {
      std::lock_guard lock(mu);
      ++unexpected;
      cv.notify_all();
    });
  }

  ~StatusBridgeTest() override { bridge.reset(); }

  std::string readStatus() {
    std::function<void()> hook;
    std::string s;
    {
      std::lock_guard lock(mu);
      s = status;
      hook = std::exchange(onRead, nullptr);
    }
    if (hook) hook();
    return s;
  }

  void setStatus(std::string s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }

  // Ticks every 2 s from `from` (seconds after kStart) through `to`.
  void tickSeconds(int from, int to) {
    for (int s = from; s <= to; s += 2) ASSERT_TRUE(ticker.tick(kStart + std::chrono::seconds(s))) << s;
  }

  // A connection the polling task has seen up and pushed (ticks at 0, 2, 4 s).
  void connectStable() {
    setStatus(kStatusConnected);
    bridge->startStatusBridge();
    tickSeconds(0, 4);
    ASSERT_EQ(emitter->firstArgs(kVPNStatusDidChange), Strings{kStatusConnected});
  }

  bool waitUnexpected(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return unexpected >= count; });
  }

  int unexpectedCount() {
    std::lock_guard lock(mu);
    return unexpected;
  }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  ManualTicker ticker;
  std::mutex mu;
  std::condition_variable cv;
  std::string status = kStatusDisconnected;
  std::function<void()> onRead;
  int unexpected = 0;
  std::unique_ptr<StatusBridge> bridge;
};

TEST_F(StatusBridgeTest, PushesEachChangeOnce) {
  for (const char* s : {"connecting", "connecting", "connected", "connected", "disconnecting", "connecting"}) {
    bridge->pushStatusIfChanged(s);
  }
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{"connecting", "connected", "disconnecting", "connecting"}));
}

TEST_F(StatusBridgeTest, FailEmitsTheErrorText) {
  bridge->fail(core::wrap("failed to start tunnel", core::Error("boom")));
  EXPECT_EQ(emitter->firstArgs(kVPNDidFail), Strings{"failed to start tunnel: boom"});
}

TEST_F(StatusBridgeTest, StatusIsPushedOnlyOnceStableForThreeSeconds) {
  setStatus(kStatusConnected);
  bridge->startStatusBridge();
  tickSeconds(0, 2);
  EXPECT_TRUE(emitter->events().empty());
  tickSeconds(4, 4);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), Strings{kStatusConnected});
  EXPECT_EQ(bridge->connectDate(), core::formatRFC3339(kConnectTime));
}

// Both services push on one event: an idle one must not announce "disconnected" while the other's
// tunnel is up.
TEST_F(StatusBridgeTest, IdleServiceNeverPushes) {
  bridge->startStatusBridge();
  tickSeconds(0, 12);
  EXPECT_TRUE(emitter->events().empty());
}

TEST_F(StatusBridgeTest, StatusSeenAtOneTickOnlyIsNeverPushed) {
  connectStable();
  setStatus(kStatusDisconnected);
  tickSeconds(6, 6);
  setStatus(kStatusConnected);
  tickSeconds(8, 16);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), Strings{kStatusConnected});
  EXPECT_EQ(unexpectedCount(), 0);
}

// A tunnel that stops by itself: first reported at 6 s, acted on at 10 s.
class StatusBridgeDropTest : public StatusBridgeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StatusBridgeDropTest, DropAfterStableConnectionCallsBackAboutFourSecondsLater) {
  connectStable();
  setStatus(GetParam());
  tickSeconds(6, 8);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), Strings{kStatusConnected});
  EXPECT_EQ(unexpectedCount(), 0);
  tickSeconds(10, 10);
  ASSERT_TRUE(waitUnexpected(1));
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, GetParam()}));
  EXPECT_EQ(bridge->connectDate(), "");
  // The drop is reported once, not at every later tick.
  tickSeconds(12, 16);
  EXPECT_EQ(unexpectedCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dropped, StatusBridgeDropTest, ::testing::Values(kStatusDisconnected, kStatusError));

// What a service's Disconnect does, around the status source.
void requestedDisconnect(StatusBridge& bridge, const std::function<void()>& stopTunnel) {
  auto request = bridge.beginUserRequest();
  bridge.pushStatusIfChanged(kStatusDisconnecting);
  stopTunnel();
  bridge.clearConnectedAt();
  bridge.pushStatusIfChanged(kStatusDisconnected);
}

TEST_F(StatusBridgeTest, RequestedDisconnectIsNeverUnexpected) {
  connectStable();
  requestedDisconnect(*bridge, [&] { setStatus(kStatusDisconnected); });
  tickSeconds(6, 16);
  EXPECT_EQ(unexpectedCount(), 0);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, kStatusDisconnecting, kStatusDisconnected}));
}

// The disconnect runs between the polling task's read of "connected" and its reaction to it.
TEST_F(StatusBridgeTest, DisconnectDuringAPollNeitherRevivesTheStatusNorCountsAsDrop) {
  connectStable();
  {
    std::lock_guard lock(mu);
    onRead = [&] { requestedDisconnect(*bridge, [&] { setStatus(kStatusDisconnected); }); };
  }
  tickSeconds(6, 6);
  tickSeconds(8, 16);
  EXPECT_EQ(unexpectedCount(), 0);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, kStatusDisconnecting, kStatusDisconnected}));
  EXPECT_EQ(bridge->connectDate(), "");
}

// The disconnect starts before a poll reads "connected" and stops the tunnel only after it.
TEST_F(StatusBridgeTest, PollDuringARunningDisconnectIsNotActedOn) {
  connectStable();
  {
    auto request = bridge->beginUserRequest();
    bridge->pushStatusIfChanged(kStatusDisconnecting);
    tickSeconds(6, 6);
    setStatus(kStatusDisconnected);
    bridge->pushStatusIfChanged(kStatusDisconnected);
  }
  tickSeconds(8, 16);
  EXPECT_EQ(unexpectedCount(), 0);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, kStatusDisconnecting, kStatusDisconnected}));
}

TEST_F(StatusBridgeTest, DropAfterReconnectIsUnexpectedAgain) {
  connectStable();
  requestedDisconnect(*bridge, [&] { setStatus(kStatusDisconnected); });
  {
    auto request = bridge->beginUserRequest();
    setStatus(kStatusConnected);
    bridge->markConnected();
    bridge->pushStatusIfChanged(kStatusConnected);
  }
  tickSeconds(6, 10);
  setStatus(kStatusError);
  tickSeconds(12, 16);
  ASSERT_TRUE(waitUnexpected(1));
}

// The tunnel dies within the first seconds after Connect returned, before the polling task could
// see "connected" stay for three seconds: the successful Connect counts as seen up.
TEST_F(StatusBridgeTest, DropRightAfterConnectIsUnexpected) {
  bridge->startStatusBridge();
  {
    auto request = bridge->beginUserRequest();
    setStatus(kStatusConnected);
    bridge->markConnected();
    bridge->pushStatusIfChanged(kStatusConnected);
  }
  tickSeconds(0, 0);
  setStatus(kStatusError);
  tickSeconds(2, 4);
  EXPECT_EQ(unexpectedCount(), 0) << "not yet stable for three seconds";
  tickSeconds(6, 6);
  ASSERT_TRUE(waitUnexpected(1));
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, kStatusError}));
  tickSeconds(8, 12);
  EXPECT_EQ(unexpectedCount(), 1);
}

// The tunnel tells of its dead server itself: acted on at once, once, and never while a request
// runs or when the connection was not up.
TEST_F(StatusBridgeTest, ReportedDropIsActedOnAtOnceOnlyWhenUpAndNoRequestRuns) {
  bridge->reportDrop();  // never up
  connectStable();
  {
    auto request = bridge->beginUserRequest();
    bridge->reportDrop();  // a Connect or Disconnect decides
  }
  EXPECT_EQ(unexpectedCount(), 0);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), Strings{kStatusConnected});

  {
    auto request = bridge->beginUserRequest();
    bridge->markConnected();
  }
  setStatus(kStatusError);
  bridge->reportDrop();
  ASSERT_TRUE(waitUnexpected(1));
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, kStatusError}));
  EXPECT_EQ(bridge->connectDate(), "");
  bridge->reportDrop();
  tickSeconds(6, 14);  // the polling task sees the same drop: not a second one
  EXPECT_EQ(unexpectedCount(), 1);
  EXPECT_EQ(emitter->firstArgs(kVPNStatusDidChange), (Strings{kStatusConnected, kStatusError}));
}

// A Connect whose tunnel is gone again before a Disconnect ends it: only the user acted.
TEST_F(StatusBridgeTest, DisconnectAfterAQuickDropIsNeverUnexpected) {
  bridge->startStatusBridge();
  {
    auto request = bridge->beginUserRequest();
    setStatus(kStatusConnected);
    bridge->markConnected();
  }
  setStatus(kStatusError);
  requestedDisconnect(*bridge, [&] { setStatus(kStatusDisconnected); });
  tickSeconds(0, 12);
  EXPECT_EQ(unexpectedCount(), 0);
}

TEST_F(StatusBridgeTest, ConnectDateOnlyWhileConnected) {
  bridge->markConnected();
  for (const char* s : {kStatusConnecting, kStatusDisconnected, kStatusDisconnecting, kStatusError}) {
    setStatus(s);
    EXPECT_EQ(bridge->connectDate(), "") << s;
  }
  setStatus(kStatusConnected);
  EXPECT_EQ(bridge->connectDate(), core::formatRFC3339(kConnectTime));
  bridge->clearConnectedAt();
  EXPECT_EQ(bridge->connectDate(), "");
}

TEST_F(StatusBridgeTest, StopEndsPollingOnce) {
  EXPECT_FALSE(bridge->stopStatusBridge());
  bridge->startStatusBridge();
  bridge->startStatusBridge();
  EXPECT_TRUE(bridge->stopStatusBridge());
  EXPECT_FALSE(bridge->stopStatusBridge());
  EXPECT_FALSE(ticker.tick(kStart, 50ms));
}

TEST(ConnectionStatus, FromTheTunnelStatus) {
  struct Case {
    const char* tunnel;
    const char* connection;
  } cases[] = {{"running", "connected"},     {"starting", "connecting"}, {"stopping", "disconnecting"},
               {"error", "error"},           {"stopped", "disconnected"}, {"", "disconnected"}};
  for (const Case& c : cases) EXPECT_EQ(connectionStatusFor(c.tunnel), c.connection) << c.tunnel;
}

}  // namespace
}  // namespace veltrano::connection
