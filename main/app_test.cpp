/*
 * Drives the application object end to end over the recording fakes and a real store in a
 * temporary directory. The tests check the order of calls on the services, the reported kill
 * switch state, and the events sent to the page. Each test builds the app through makers(), which
 * keeps the service objects it makes, so a test can drop a tunnel, trigger a sleep or make a
 * connect fail. started() runs start-up to completion and clears the journal, so expectations
 * begin with the first call the test makes. Cases that start the app again with fresh state remove
 * the database directory first.
 */
#include "app.h"

#include <unistd.h>

#include <filesystem>
#include <latch>
#include <regex>

#include <gtest/gtest.h>

#include "api_hosts.h"
#include "tests/app_fakes.h"
#include "platform/keyring.h"
#include "storage/storage.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHost;
using testing::FakeKillSwitch;
using testing::FakeService;
using testing::FakeSleepDetector;
using testing::Journal;
using Entries = std::vector<std::string>;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the process id, so separate test processes do not share a store.
    // Anything a killed run left there is removed first.
    root_ = fs::temp_directory_path() / ("veltrano-app-" + std::to_string(getpid()));
    fs::remove_all(root_);
    ::setenv("VELTRANO_DB_PATH", (root_ / "db").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    // Keys are kept in files under the same temporary root, so they go away with it.
    storage::setKeyring(platform::fileKeyring(root_ / "keys"));
  }
  // Undoes SetUp in reverse order. The database is closed before its directory is removed, and a
  // failed close is ignored.
  void TearDown() override {
    (void)storage::CloseBolt();
    storage::setKeyring(nullptr);
    ::unsetenv("VELTRANO_DB_PATH");
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }

  // Each maker stores the object it makes in the fixture, so the test reaches the same instance
  // the app holds. A second app in one test overwrites these with its own objects.
  ServiceMakers makers() {
    return {
        [this](connection::EventEmitter&) { return vpn_ = std::make_shared<FakeService>("vpn", journal_); },
        [this](connection::EventEmitter&) { return ss_ = std::make_shared<FakeService>("ss", journal_); },
        [this] { return sleep_ = std::make_shared<FakeSleepDetector>(journal_); },
        [this] { return killSwitch_ = std::make_shared<FakeKillSwitch>(journal_, leftoverBlock_); },
        [](const std::string& host) -> core::Result<std::string> {
          // Only these two host names resolve. Any other host fails with a lookup error, which the
          // resolution test expects word for word.
          if (host == "vpn.example") return "192.0.2.44";
          if (host == "api.example") return "192.0.2.80";
          return core::failf("lookup {}: no such host", host);
        },
        {"https://api.example", "http://172.30.0.1:8787/", "http://unknown.example"},
        [this] { journal_.add("network leftovers removed"); },
    };
  }

  // A started application with every service made.
  std::unique_ptr<App> started(FakeHost& host) {
    auto app = std::make_unique<App>(makers());
    app->startup(host);
    app->waitForStartup();
    // Drops the calls start-up made, such as "sleep Start" and "network leftovers removed", so
    // expectations list only what the test itself causes.
    journal_.clear();
    return app;
  }

  fs::path root_;
  Journal journal_;
  std::shared_ptr<FakeService> vpn_, ss_;
  std::shared_ptr<FakeSleepDetector> sleep_;
  std::shared_ptr<FakeKillSwitch> killSwitch_;
  // Handed to each kill switch the fixture makes. The leftover-block test sets it so that start-up
  // finds an engaged block.
  bool leftoverBlock_ = false;
};

const std::string kApiTransports = "tcp 192.0.2.80:443, tcp 172.30.0.1:8787";

// The events of one name, their arguments only.
Entries eventsNamed(FakeHost& host, const std::string& name) {
  Entries out;
  for (const auto& event : host.events.entries()) {
    // Matches the name followed by a space, so one name cannot take events whose name only starts
    // with it. `KillSwitchStateChanged [{"engaged":false,"reason":""}]` yields
    // `[{"engaged":false,"reason":""}]`.
    if (event.starts_with(name + " ")) out.push_back(event.substr(name.size() + 1));
  }
  return out;
}

// Empty on success, so a case can write "connects" as an empty expected error.
std::string errorOf(const core::Result<std::string>& r) { return r ? "" : r.error().text(); }

// Both protocols refuse each malformed identifier with the same text. A missing key is reported
// differently from a wrong type, null or an empty string.
TEST_F(AppTest, InitializeChecksTheTunnelIdentifier) {
  FakeHost host;
  auto app = started(host);
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {{{"serverAddress", "10.0.0.1"}}, "tunnelIdentifier is required"},
      {{{"tunnelIdentifier", 7}}, "tunnelIdentifier must be a non-empty string"},
      {{{"tunnelIdentifier", nullptr}}, "tunnelIdentifier must be a non-empty string"},
      {{{"tunnelIdentifier", ""}}, "tunnelIdentifier must be a non-empty string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(app->InitializeWireGuard(c.params)), c.error) << c.params;
    EXPECT_EQ(errorOf(app->InitializeShadowsocks(c.params)), c.error) << c.params;
  }
  // Nothing was stored and no tunnel is known.
  EXPECT_EQ(storage::GetAllBoltKeys().value(), Entries{});
  EXPECT_EQ(errorOf(app->ConnectVPN()), "tunnel not initialized");
  EXPECT_EQ(errorOf(app->ConnectShadowsocks()), "tunnel not initialized");
  EXPECT_EQ(journal_.entries(), Entries{});
}

// Initialize stores the whole parameter map under "vpn:" plus the identifier, and the identifier
// itself as lastTunnelIdentifier. It stores no activeProtocol.
TEST_F(AppTest, InitializeStoresTheMapAndConnectReadsItBack) {
  FakeHost host;
  auto app = started(host);
  json params = {{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"privateKey", "k"}};
  ASSERT_EQ(app->InitializeWireGuard(params).value_or("?"), "initialized");
  json stored;
  ASSERT_TRUE(storage::LoadBoltJSON("vpn:tunnel", stored));
  EXPECT_EQ(stored, params);
  EXPECT_EQ(storage::LoadBoltString("lastTunnelIdentifier").value_or("?"), "tunnel");
  EXPECT_FALSE(storage::LoadBoltString("activeProtocol"));

  EXPECT_EQ(app->ConnectVPN().value_or("?"), "connected");
  EXPECT_EQ(app->GetCurrentVPNStatus(), "connected");
  EXPECT_EQ(app->GetShadowsocksStatus(), "disconnected");

  // Connect reads the map back from the store, so removing the key makes it fail with the store's
  // error. A service failure is passed through unchanged.
  ASSERT_TRUE(storage::RemoveBolt("vpn:tunnel"));
  EXPECT_EQ(errorOf(app->ConnectVPN()), "key not found: vpn:tunnel");
  vpn_->failConnectWith("tunnel start failed: boom");
  ASSERT_TRUE(app->InitializeWireGuard(params));
  EXPECT_EQ(errorOf(app->ConnectVPN()), "tunnel start failed: boom");
}

// With nothing stored the answer is "wireguard". The test expects initializing Shadowsocks to
// switch it at once, initializing WireGuard not to switch it, and connecting WireGuard to switch
// it. Each answer survives a restart.
TEST_F(AppTest, ActiveProtocolFollowsInitializeAndConnectAndSurvivesARestart) {
  FakeHost host;
  {
    auto app = started(host);
    EXPECT_EQ(app->GetActiveProtocol(), "wireguard");
    ASSERT_TRUE(app->InitializeShadowsocks({{"tunnelIdentifier", "veltrano-ss"}}));
    EXPECT_EQ(app->GetActiveProtocol(), "shadowsocks");
    app->shutdown();
  }
  {
    auto app = started(host);
    EXPECT_EQ(app->GetActiveProtocol(), "shadowsocks");
    ASSERT_TRUE(app->InitializeWireGuard({{"tunnelIdentifier", "tunnel"}}));
    EXPECT_EQ(app->GetActiveProtocol(), "shadowsocks");
    ASSERT_TRUE(app->ConnectVPN());
    EXPECT_EQ(app->GetActiveProtocol(), "wireguard");
    app->shutdown();
  }
  // The protocol last connected, so that the page drives the right service after a restart.
  auto app = started(host);
  EXPECT_EQ(app->GetActiveProtocol(), "wireguard");
}

TEST_F(AppTest, KillSwitchIsArmedOnConnectActivatedOnADropAndReleasedOnDisconnect) {
  struct Case {
    const char* name;
    bool wireguard;
    bool killSwitch;
    Entries onConnect;
    Entries onDrop;
    Entries events;
  } cases[] = {
      {"wireguard, wanted", true, true,
       {"sleep SetEnabled true", "vpn Connect", "killswitch SetAllowedTransports udp 10.0.0.1:51820, " + kApiTransports,
        "killswitch SetVPNInterface vpn-tun", "killswitch SetEnabled true"},
       {"killswitch Activate"},
       {"KillSwitchActivated", "KillSwitchStateChanged"}},
      {"shadowsocks, wanted", false, true,
       {"sleep SetEnabled true", "ss Connect", "killswitch SetAllowedTransports tcp+udp 10.0.0.1:51820, " + kApiTransports,
        "killswitch SetVPNInterface ss-tun", "killswitch SetEnabled true"},
       {"killswitch Activate"},
       {"KillSwitchActivated", "KillSwitchStateChanged"}},
      {"wireguard, not wanted", true, false, {"sleep SetEnabled true", "vpn Connect"}, {}, {}},
  };
  // With the kill switch wanted, connect enables the sleep detector, connects, and then arms the
  // switch. The allow rule puts the server's transport ahead of the API ones: udp only for
  // WireGuard, tcp+udp for Shadowsocks, with the same address and port.
  for (const auto& c : cases) {
    FakeHost host;
    auto app = started(host);
    json params = {{"tunnelIdentifier", c.wireguard ? "tunnel" : "veltrano-ss"}, {"serverAddress", "10.0.0.1"},
                   {"serverPort", "51820"}, {"killSwitch", c.killSwitch}};
    ASSERT_TRUE(c.wireguard ? app->InitializeWireGuard(params) : app->InitializeShadowsocks(params));
    ASSERT_EQ((c.wireguard ? app->ConnectVPN() : app->ConnectShadowsocks()).value_or("?"), "connected");
    EXPECT_EQ(journal_.entries(), c.onConnect) << c.name;
    // Armed means enabled but not engaged, so the state stays disengaged until a drop.
    EXPECT_EQ(app->GetKillSwitchState(), json({{"engaged", false}, {"reason", ""}})) << "armed is not engaged";

    journal_.clear();
    (c.wireguard ? vpn_ : ss_)->drop();
    EXPECT_EQ(journal_.entries(), c.onDrop) << c.name;
    Entries names;
    // Only event names are compared here; the shapes of their arguments are checked below.
    for (const auto& event : host.events.entries()) names.push_back(event.substr(0, event.find(' ')));
    EXPECT_EQ(names, c.events) << c.name;
    for (const auto& event : eventsNamed(host, "KillSwitchActivated")) {
      // The activation event carries the reason and a timestamp in ISO 8601 form, ending in Z or a
      // numeric offset.
      std::regex shape(R"re(\[\{"reason":"unexpected_disconnect","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\}\])re");
      EXPECT_TRUE(std::regex_match(event, shape)) << event;
    }
    json engaged = {{"engaged", c.killSwitch}, {"reason", c.killSwitch ? "unexpected_disconnect" : ""}};
    EXPECT_EQ(app->GetKillSwitchState(), engaged) << c.name;
    EXPECT_EQ(eventsNamed(host, "KillSwitchStateChanged"), c.killSwitch ? Entries{"[" + engaged.dump() + "]"} : Entries{});

    journal_.clear();
    host.events.clear();
    // Disconnect first releases an engaged block, then stops the service, and turns the sleep
    // detector off last. Without the kill switch, only the service and detector calls appear.
    ASSERT_EQ((c.wireguard ? app->DisconnectVPN() : app->DisconnectShadowsocks()).value_or("?"), "disconnected");
    Entries onDisconnect = {std::string(c.wireguard ? "vpn" : "ss") + " Disconnect", "sleep SetEnabled false"};
    if (c.killSwitch) onDisconnect.insert(onDisconnect.begin(), "killswitch Deactivate");
    EXPECT_EQ(journal_.entries(), onDisconnect) << c.name;
    EXPECT_EQ(eventsNamed(host, "KillSwitchStateChanged"),
              c.killSwitch ? Entries{R"([{"engaged":false,"reason":""}])"} : Entries{});
    app->shutdown();
  }
}

// The server the tunnel is given is the address the kill switch lets through: a host name is
// resolved first, and what cannot be a rule stops the connection before it starts.
TEST_F(AppTest, ServerAddressIsResolvedAndCheckedBeforeConnecting) {
  struct Case {
    const char* name;
    json server;
    json port;
    bool killSwitch;
    std::string error;     // empty: connects
    std::string sentHost;  // the server address the service gets
  } cases[] = {
      {"host name", "vpn.example", 51820, true, "", "192.0.2.44"},
      {"literal", "198.51.100.3", "51820", true, "", "198.51.100.3"},
      {"host name that does not resolve", "nowhere.example", 51820, true,
       "server address resolution failed: lookup nowhere.example: no such host", ""},
      {"bad port with the kill switch", "10.0.0.1", "51820x", true,
       "kill switch cannot be armed: not a valid port for 10.0.0.1: 0", ""},
      {"port out of range with the kill switch", "10.0.0.1", 70000, true,
       "kill switch cannot be armed: not a valid port for 10.0.0.1: 70000", ""},
      {"bad port without the kill switch is the service's to refuse", "10.0.0.1", "51820x", false, "", "10.0.0.1"},
  };
  // A host name is replaced by its resolved address. The port is checked only when the kill switch
  // needs a rule: a string that does not parse is reported as 0, while an out-of-range number is
  // reported as given.
  for (const auto& c : cases) {
    FakeHost host;
    auto app = started(host);
    ASSERT_TRUE(app->InitializeWireGuard(
        {{"tunnelIdentifier", "tunnel"}, {"serverAddress", c.server}, {"serverPort", c.port}, {"killSwitch", c.killSwitch}}));
    auto connected = app->ConnectVPN();
    EXPECT_EQ(errorOf(connected), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(vpn_->lastParams()["serverAddress"], c.sentHost) << c.name;
    } else {
      // On every refusal only the sleep detector was touched; neither the service nor the kill
      // switch got a call.
      EXPECT_EQ(journal_.entries(), Entries{"sleep SetEnabled true"}) << c.name << ": nothing started";
    }
    app->shutdown();
  }
  FakeHost host;
  auto app = started(host);
  ASSERT_TRUE(app->InitializeWireGuard(
      {{"tunnelIdentifier", "tunnel"}, {"serverAddress", "vpn.example"}, {"serverPort", 51820}, {"killSwitch", true}}));
  ASSERT_TRUE(app->ConnectVPN());
  // The third entry, after sleep SetEnabled and vpn Connect, is the allow rule, and it names the
  // resolved address rather than the host name.
  EXPECT_EQ(journal_.entries()[2], "killswitch SetAllowedTransports udp 192.0.2.44:51820, " + kApiTransports);
  app->shutdown();
}

// After a drop with the block engaged, a new connection comes up under the widened block, which
// is lifted only once that connection is up.
TEST_F(AppTest, ReconnectKeepsTheBlockUntilTheNewConnectionIsUp) {
  struct Case {
    const char* name;
    std::string failure;  // of the new connection
    Entries journal;
    json stateAfter;
  } cases[] = {
      {"the new connection comes up",
       "",
       {"sleep SetEnabled true", "killswitch Widen tcp+udp 198.51.100.20:8388, " + kApiTransports + " ss-tun",
        "ss Connect", "killswitch Deactivate", "killswitch SetAllowedTransports tcp+udp 198.51.100.20:8388, " + kApiTransports,
        "killswitch SetVPNInterface ss-tun", "killswitch SetEnabled true"},
       {{"engaged", false}, {"reason", ""}}},
      {"the new connection fails",
       "tunnel start failed: boom",
       {"sleep SetEnabled true", "killswitch Widen tcp+udp 198.51.100.20:8388, " + kApiTransports + " ss-tun",
        "ss Connect"},
       {{"engaged", true}, {"reason", "unexpected_disconnect"}}},
  };
  // Before the new service connects, the engaged block is widened to admit the new server and
  // interface. Only after success is it deactivated and armed again for the new connection. On
  // failure the block stays engaged with its earlier reason and no state event is sent.
  for (const auto& c : cases) {
    FakeHost host;
    auto app = started(host);
    ASSERT_TRUE(app->InitializeWireGuard(
        {{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"serverPort", 51820}, {"killSwitch", true}}));
    ASSERT_TRUE(app->ConnectVPN());
    vpn_->drop();
    // The first drop leaves the block active, the starting point of both cases.
    ASSERT_TRUE(killSwitch_->IsActive());
    ASSERT_TRUE(app->InitializeShadowsocks({{"tunnelIdentifier", "veltrano-ss"}, {"serverAddress", "198.51.100.20"},
                                            {"serverPort", 8388}, {"killSwitch", true}}));
    // An empty failure text lets Connect succeed.
    ss_->failConnectWith(c.failure);
    journal_.clear();
    host.events.clear();
    EXPECT_EQ(errorOf(app->ConnectShadowsocks()), c.failure) << c.name;
    EXPECT_EQ(journal_.entries(), c.journal) << c.name;
    EXPECT_EQ(app->GetKillSwitchState(), c.stateAfter) << c.name;
    EXPECT_EQ(eventsNamed(host, "KillSwitchStateChanged"),
              c.failure.empty() ? Entries{R"([{"engaged":false,"reason":""}])"} : Entries{})
        << c.name;
    app->shutdown();
  }
}

TEST_F(AppTest, ANewConnectionReportedDroppedBeforeItsConnectReturnsKeepsTheBlock) {
  FakeHost host;
  auto app = started(host);
  ASSERT_TRUE(app->InitializeWireGuard(
      {{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"serverPort", 51820}, {"killSwitch", true}}));
  ASSERT_TRUE(app->ConnectVPN());
  vpn_->drop();
  // A drop reported for the new connection while its connect is still running counts against that
  // connection, so the widened block is not lifted.
  vpn_->dropBeforeConnectReturns();
  journal_.clear();
  ASSERT_TRUE(app->ConnectVPN());
  EXPECT_EQ(std::ranges::count(journal_.entries(), "killswitch Deactivate"), 0) << "the block stays";
  EXPECT_EQ(app->GetKillSwitchState(), json({{"engaged", true}, {"reason", "unexpected_disconnect"}}));
  app->shutdown();
}

TEST_F(AppTest, ABlockThatCannotAdmitTheNewConnectionStopsIt) {
  FakeHost host;
  auto app = started(host);
  ASSERT_TRUE(app->InitializeWireGuard(
      {{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"serverPort", 51820}, {"killSwitch", true}}));
  ASSERT_TRUE(app->ConnectVPN());
  vpn_->drop();
  // When widening fails, the service is never asked to connect, and the block from the first drop
  // stays active. The widen error comes back behind its own prefix.
  killSwitch_->failWidenWith("failed to widen kill switch table: exit status 1, output: Error");
  journal_.clear();
  EXPECT_EQ(errorOf(app->ConnectVPN()),
            "kill switch could not admit the new connection: failed to widen kill switch table: exit status 1, output: Error");
  EXPECT_EQ(journal_.entries(),
            (Entries{"sleep SetEnabled true", "killswitch Widen udp 10.0.0.1:51820, " + kApiTransports + " vpn-tun"}));
  EXPECT_TRUE(killSwitch_->IsActive());
  app->shutdown();
}

// A block a killed run left is found at start-up, reported, and lifted by a disconnect of either
// protocol or by a connection that comes up.
TEST_F(AppTest, BlockLeftByAnEarlierRunIsAdoptedAndLifted) {
  enum class Lift { disconnectVPN, disconnectShadowsocks, connect };
  // Each way of lifting is tried on a fresh start that finds a leftover block. The database is
  // removed at the end so the next round starts without stored state.
  for (Lift lift : {Lift::disconnectVPN, Lift::disconnectShadowsocks, Lift::connect}) {
    leftoverBlock_ = true;
    FakeHost host;
    auto app = started(host);
    const json leftover = {{"engaged", true}, {"reason", "left_from_previous_run"}};
    EXPECT_EQ(app->GetKillSwitchState(), leftover);
    // started() clears the journal but not the host's events, so the state event sent during
    // start-up is still there.
    EXPECT_EQ(eventsNamed(host, "KillSwitchStateChanged"), Entries{"[" + leftover.dump() + "]"});
    host.events.clear();
    switch (lift) {
      case Lift::disconnectVPN:
        ASSERT_TRUE(app->DisconnectVPN());
        break;
      case Lift::disconnectShadowsocks:
        ASSERT_TRUE(app->DisconnectShadowsocks());
        break;
      case Lift::connect:
        // A connection without the kill switch also lifts the leftover block once it is up.
        ASSERT_TRUE(app->InitializeWireGuard({{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"serverPort", 51820}}));
        ASSERT_TRUE(app->ConnectVPN());
        break;
    }
    EXPECT_EQ(app->GetKillSwitchState(), json({{"engaged", false}, {"reason", ""}}));
    EXPECT_EQ(eventsNamed(host, "KillSwitchStateChanged"), Entries{R"([{"engaged":false,"reason":""}])"});
    app->shutdown();
    fs::remove_all(root_ / "db");
  }
}

// A drop reported after the user ended or replaced the connection never engages the block.
TEST_F(AppTest, DropReportedAfterTheUserActedChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(App&)> userAction;
  } cases[] = {
      {"disconnect", [](App& app) { ASSERT_TRUE(app.DisconnectVPN()); }},
      {"a new connection", [](App& app) { ASSERT_TRUE(app.ConnectVPN()); }},
  };
  for (const auto& c : cases) {
    FakeHost host;
    auto app = started(host);
    ASSERT_TRUE(app->InitializeWireGuard(
        {{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"serverPort", 51820}, {"killSwitch", true}}));
    ASSERT_TRUE(app->ConnectVPN());
    // The reporter is captured for the connection that is current now. Firing it after the user
    // disconnected or reconnected must cause no call and no event, because a newer connection has
    // begun since.
    auto reportDrop = vpn_->dropReporter();
    c.userAction(*app);
    journal_.clear();
    reportDrop();
    EXPECT_EQ(journal_.entries(), Entries{}) << c.name;
    EXPECT_FALSE(killSwitch_->IsActive()) << c.name;
    EXPECT_EQ(eventsNamed(host, "KillSwitchActivated"), Entries{}) << c.name;
    app->shutdown();
  }
}

// Sleep disconnects and releases the engaged block only for a connection that set
// disconnectOnSleep; otherwise the sleep leaves everything as it was.
TEST_F(AppTest, SleepDisconnectsOnlyWhenTheConnectionAsksForIt) {
  for (bool wanted : {true, false}) {
    FakeHost host;
    auto app = started(host);
    ASSERT_TRUE(app->InitializeWireGuard({{"tunnelIdentifier", "tunnel"}, {"serverAddress", "10.0.0.1"}, {"serverPort", 51820},
                                          {"killSwitch", true}, {"disconnectOnSleep", wanted}}));
    ASSERT_TRUE(app->ConnectVPN());
    vpn_->drop();  // leaves the kill switch active
    ASSERT_TRUE(killSwitch_->IsActive());
    journal_.clear();
    sleep_->suspend();
    Entries expected = wanted ? Entries{"vpn Disconnect", "killswitch Deactivate"} : Entries{};
    EXPECT_EQ(journal_.entries(), expected) << wanted;
    app->shutdown();
  }
}

TEST_F(AppTest, NetworkLeftoversGoBeforeEitherServiceIsMade) {
  ServiceMakers held = makers();
  // Each service maker is wrapped to journal "service made" before it delegates. Only those
  // entries and the leftovers entry are kept, so the check is on their order alone.
  for (auto* make : {&held.vpnService, &held.shadowsocksService}) {
    *make = [this, inner = *make](connection::EventEmitter& events) {
      journal_.add("service made");
      return inner(events);
    };
  }
  FakeHost host;
  App app(std::move(held));
  app.startup(host);
  app.waitForStartup();
  Entries order;
  for (const auto& entry : journal_.entries()) {
    if (entry == "service made" || entry == "network leftovers removed") order.push_back(entry);
  }
  EXPECT_EQ(order, Entries({"network leftovers removed", "service made", "service made"}));
  app.shutdown();
}

// With empty makers no service exists. Status calls answer neutral values, disconnect still
// succeeds, and initialize still works, but connect reports that the service is still starting.
TEST_F(AppTest, StatusMethodsAnswerNeutrallyWithoutTheirService) {
  FakeHost host;
  App app(ServiceMakers{});
  app.startup(host);
  app.waitForStartup();
  EXPECT_EQ(app.GetCurrentVPNStatus(), "disconnected");
  EXPECT_EQ(app.GetShadowsocksStatus(), "disconnected");
  EXPECT_EQ(app.GetConnectDate(), "");
  EXPECT_EQ(app.GetShadowsocksConnectDate(), "");
  EXPECT_EQ(app.GetDataCounts(), json({{"received", 0}, {"sent", 0}}));
  EXPECT_EQ(app.GetShadowsocksDataCounts(), json({{"received", 0}, {"sent", 0}}));
  EXPECT_EQ(app.DisconnectVPN().value_or("?"), "disconnected");
  ASSERT_TRUE(app.InitializeWireGuard({{"tunnelIdentifier", "tunnel"}}));
  EXPECT_EQ(errorOf(app.ConnectVPN()), "VPN service is still starting");
  app.shutdown();
}

// After the deferred work, shutdown closes both services, stops the sleep detector and cleans up
// the kill switch, in that order. It also closes the store, so later reads fail.
TEST_F(AppTest, ShutdownClosesEverythingInOrder) {
  FakeHost host;
  auto app = started(host);
  app->domReady();
  app->waitForDeferred();
  journal_.clear();
  app->shutdown();
  EXPECT_EQ(journal_.entries(), (Entries{"vpn Close", "ss Close", "sleep Stop", "killswitch Cleanup"}));
  EXPECT_EQ(storage::LoadBoltString("k").error().text(), "database is closed");
}

TEST_F(AppTest, ShutdownBeforeStartupMadeAnythingDisposesOfWhatComesLater) {
  FakeHost host;
  std::latch release(1);
  ServiceMakers held = makers();
  // Wraps a maker of any signature so that it first waits on the latch and then calls the original
  // with the same arguments.
  auto hold = [&release](auto make) {
    return [&release, make](auto&&... args) {
      release.wait();
      return make(args...);
    };
  };
  held.vpnService = hold(held.vpnService);
  held.shadowsocksService = hold(held.shadowsocksService);
  held.sleepDetector = hold(held.sleepDetector);
  held.killSwitch = hold(held.killSwitch);
  held.removeNetworkLeftovers = hold(held.removeNetworkLeftovers);
  App app(held);
  app.startup(host);
  app.shutdown();
  // Shutdown returns without waiting for the held start-up, so nothing has been made yet.
  EXPECT_EQ(journal_.entries(), Entries{});
  release.count_down();
  app.waitForStartup();
  Entries disposed = journal_.entries();
  // Everything made after shutdown is disposed of as soon as it is made, in no fixed order across
  // tasks, so the entries are sorted before the comparison.
  std::sort(disposed.begin(), disposed.end());
  EXPECT_EQ(disposed, (Entries{"killswitch Cleanup", "network leftovers removed", "sleep Start", "sleep Stop", "ss Close",
                               "vpn Close"}));
  EXPECT_EQ(storage::LoadBoltString("k").error().text(), "database is closed");
}

TEST_F(AppTest, PageLoadRecoversTheLastTunnelAndPlacesTheWindow) {
  struct Case {
    const char* name;
    bool stored;
    Entries events;
  } cases[] = {
      {"last tunnel stored", true, {R"(VPNStatusDidChange ["disconnected"])"}},
      {"nothing stored", false, {}},
  };
  for (const auto& c : cases) {
    FakeHost host({{1280, 1024, false}, {1920, 1080, true}});
    auto app = started(host);
    // The last tunnel is saved after start-up but before domReady, so the deferred recovery finds
    // it, announces its status and lets connect work. The window size and position are the same
    // either way.
    if (c.stored) {
      ASSERT_TRUE(storage::SaveBoltJSON("vpn:tunnel", {{"tunnelIdentifier", "tunnel"}}));
      ASSERT_TRUE(storage::SaveBoltString("lastTunnelIdentifier", "tunnel"));
    }
    app->domReady();
    app->waitForDeferred();
    EXPECT_EQ(host.events.entries(), c.events) << c.name;
    EXPECT_EQ(host.window.entries(), (Entries{"size 390x700", "position 1522,324"})) << c.name;
    EXPECT_EQ(errorOf(app->ConnectVPN()), c.stored ? "" : "tunnel not initialized") << c.name;
    app->shutdown();
    fs::remove_all(root_ / "db");
  }
}

// apiEndpoint splits an API address into host and port. The default port is 80 or 443 by scheme,
// any path, query and fragment are ignored, and brackets around an IPv6 host are removed. Each
// malformed form has its own error, which quotes the address.
TEST(ApiEndpoint, HostAndPortOfTheBuildSettings) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:8787", "127.0.0.1", 8787, ""},
      {"https://api.example", "api.example", 443, ""},
      {"http://api.example/v1?x#y", "api.example", 80, ""},
      {"https://[2001:db8::1]:8443/", "2001:db8::1", 8443, ""},
      {"https://[2001:db8::1]", "2001:db8::1", 443, ""},
      {"ftp://api.example", "", 0, R"(API address "ftp://api.example": not an http or https address)"},
      {"http://:8787", "", 0, R"(API address "http://:8787": no host)"},
      {"http://api.example:", "", 0, R"(API address "http://api.example:": bad port)"},
      {"http://api.example:99999", "", 0, R"(API address "http://api.example:99999": bad port)"},
      {"http://[2001:db8::1", "", 0, R"(API address "http://[2001:db8::1": missing ']')"},
  };
  for (const auto& c : cases) {
    auto endpoint = apiEndpoint(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().text();
      EXPECT_EQ(endpoint->host, c.host) << c.url;
      EXPECT_EQ(endpoint->port, c.port) << c.url;
    } else {
      ASSERT_FALSE(endpoint) << c.url;
      EXPECT_EQ(endpoint.error().text(), c.error);
    }
  }
}

// Before startup the app has no host, so showWindow and secondInstance reach no window. After
// startup, secondInstance unminimises and shows the window, then sets it on top and back off.
TEST_F(AppTest, ShowWindowRaisesOnlyOnceStarted) {
  FakeHost host;
  App app(ServiceMakers{});
  app.showWindow();
  app.secondInstance();
  app.startup(host);
  app.secondInstance();
  EXPECT_EQ(host.window.entries(), (Entries{"unminimise", "show", "on top", "not on top"}));
  app.waitForStartup();
  app.shutdown();
}

}  // namespace
}  // namespace veltrano::app
