/*
 * Tests the window-side remote services against the real manager methods served over a real
 * socket, with fake connection services, kill switch and sleep detector behind them. A shared
 * Journal records what reached each fake and the kill-switch hook, so tests compare the order of
 * calls the service saw, while the sleep hook signals a channel. Events pushed with the server's
 * Broadcast are checked through WaitingEmitter or callbacks. Other tests drive the service
 * directly through raw ManagerClient connections to check refusals and what a non-driving window
 * hears.
 */
#include "remote_services.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app.h"
#include "core/channel.h"
#include "fake_sessions.h"
#include "manager/manager_client.h"
#include "manager/message.h"
#include "manager_methods.h"
#include "platform/keyring.h"
#include "storage/storage.h"
#include "tests/app_fakes.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Journal;
using namespace std::chrono_literals;

// Events as they reach the window, to be waited for one by one.
class WaitingEmitter final : public connection::EventEmitter {
 public:
  // Each event becomes one string of its name and its dumped args, which is what tests compare
  // against.
  void emit(const std::string& name, const json& args) override { events_.trySend(name + " " + args.dump()); }
  // Waits up to ten seconds for the next event, so a missing event fails the test rather than
  // hanging it.
  std::optional<std::string> next() { return events_.receiveUntil(core::Clock::now() + 10s); }

 private:
  core::Channel<std::string> events_{16};
};

// The manager service's methods over fake services, served on a socket of the test's own; the
// window's services made by remoteServiceMakers speak to it.
class RemoteServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is per process id and emptied first, so a socket left by an earlier run with
    // the same id does not get in the way.
    dir_ = fs::temp_directory_path() / ("veltrano-remote-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    socket_ = (dir_ / "manager.sock").string();
    // The fake sessions allow only this process's user id, so the test's own clients pass the
    // server's caller check; the hooks record announcements in the journal and sleep answers on a
    // channel.
    server_ = std::make_unique<manager::ManagerServer>(
        manager::ServerOptions{socket_, {"veltrano", std::nullopt}, std::make_shared<manager::FakeSessions>(std::set{::getuid()})},
        managerMethods(services_, {[this] { journal_.add("announce"); }, [this] { sleepHandled_.trySend(true); }}));
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server is destroyed before its directory, so its socket is gone before the files are
    // removed.
    server_.reset();
    fs::remove_all(dir_);
  }

  Journal journal_;
  std::shared_ptr<testing::FakeService> wireguard_ = std::make_shared<testing::FakeService>("wireguard", journal_);
  // Only the wireguard fake is kept in its own field, for reading its last params; the shadowsocks
  // fake shares the same journal.
  ManagedServices services_{wireguard_, std::make_shared<testing::FakeService>("shadowsocks", journal_),
                            std::make_shared<testing::FakeKillSwitch>(journal_, false),
                            std::make_shared<testing::FakeSleepDetector>(journal_)};
  fs::path dir_;
  std::string socket_;
  core::Channel<bool> sleepHandled_{4};
  std::unique_ptr<manager::ManagerServer> server_;
};

TEST_F(RemoteServicesTest, CallsReachTheServiceAndAnswersComeBack) {
  // An empty `local` is enough, since only the replaced makers are used here.
  ServiceMakers makers = remoteServiceMakers({}, socket_);
  EXPECT_FALSE(makers.removeNetworkLeftovers);
  WaitingEmitter events;
  auto vpn = makers.vpnService(events);
  auto killSwitch = makers.killSwitch();

  json params = {{"serverAddress", "10.0.0.1"}, {"serverPort", 51820}, {"killSwitch", true}};
  // The answers (status, date, counts, settings, interface) are what the fake wireguard service
  // returns, passed through unchanged.
  EXPECT_EQ(vpn->Connect(params), "connected");
  EXPECT_EQ(wireguard_->lastParams(), params);
  EXPECT_EQ(vpn->GetCurrentVPNStatus(), "connected");
  EXPECT_EQ(vpn->GetConnectDate(), "2025-03-01T14:05:09Z");
  EXPECT_EQ(vpn->GetDataCounts(), json({{"received", 10}, {"sent", 20}}));
  EXPECT_TRUE(vpn->GetKillSwitchEnabled());
  EXPECT_FALSE(vpn->GetDisconnectOnSleep());
  EXPECT_EQ(vpn->GetServerIP(), "10.0.0.1");
  EXPECT_EQ(vpn->GetTunnelInterface(), "wireguard-tun");

  firewall::Transport server{"10.0.0.1", 51820, {firewall::Protocol::udp}};
  firewall::Transport api{"127.0.0.1", 8787, {firewall::Protocol::tcp, firewall::Protocol::udp}};
  EXPECT_TRUE(killSwitch->SetAllowedTransports({server, api}));
  killSwitch->SetVPNInterface("wireguard-tun");
  killSwitch->SetEnabled(true);
  EXPECT_TRUE(killSwitch->Activate());
  EXPECT_TRUE(killSwitch->IsActive());
  EXPECT_EQ(killSwitch->GetState(), (firewall::KillSwitchState{true, firewall::kReasonUnexpectedDisconnect}));
  // The journal below has no entries for IsActive, GetState or AdoptLeftover.
  EXPECT_TRUE(killSwitch->AdoptLeftover());  // the block in force is reported like one found at start
  EXPECT_TRUE(killSwitch->Widen({server}, "wireguard-tun"));
  EXPECT_TRUE(killSwitch->Deactivate());
  // Cleanup leaves no journal entry, since it only stops the window's events.
  EXPECT_TRUE(killSwitch->Cleanup());
  EXPECT_EQ(vpn->Disconnect(), "disconnected");
  // Closing the window's service lets go of the connection; the service keeps its tunnel.
  vpn->Close();

  // Only Activate, Widen and Deactivate are followed by an announcement; the setters and the
  // connection calls are not.
  EXPECT_EQ(journal_.entries(), (std::vector<std::string>{
                                    "wireguard Connect",
                                    "killswitch SetAllowedTransports udp 10.0.0.1:51820, tcp+udp 127.0.0.1:8787",
                                    "killswitch SetVPNInterface wireguard-tun",
                                    "killswitch SetEnabled true",
                                    "killswitch Activate",
                                    "announce",
                                    "killswitch Widen udp 10.0.0.1:51820 wireguard-tun",
                                    "announce",
                                    "killswitch Deactivate",
                                    "announce",
                                    "wireguard Disconnect",
                                }));
}

TEST_F(RemoteServicesTest, EventsOfTheServiceReachItsWindowSide) {
  ServiceMakers makers = remoteServiceMakers({}, socket_);
  WaitingEmitter vpnEvents, shadowsocksEvents;
  auto vpn = makers.vpnService(vpnEvents);
  auto shadowsocks = makers.shadowsocksService(shadowsocksEvents);
  auto sleep = makers.sleepDetector();
  core::Channel<std::string> callbacks(4);
  vpn->SetOnUnexpectedDisconnect([&] { callbacks.trySend("vpn dropped"); });
  sleep->SetOnSleep([&] { callbacks.trySend("sleeping"); });
  // The first call opens the link's connection, so the broadcasts that follow have a client to
  // reach.
  EXPECT_EQ(vpn->GetCurrentVPNStatus(), "disconnected");  // connected to the service from here

  // The three broadcasts check that events are routed by service name, each to its own emitter, in
  // the order sent.
  server_->Broadcast(manager::eventText("VPNStatusDidChange", "shadowsocks", json::array({"connecting"})));
  server_->Broadcast(manager::eventText("VPNStatusDidChange", "wireguard", json::array({"connected"})));
  server_->Broadcast(manager::eventText("VPNDidFail", "wireguard", json::array({"handshake timed out"})));
  EXPECT_EQ(shadowsocksEvents.next(), R"(VPNStatusDidChange ["connecting"])");
  EXPECT_EQ(vpnEvents.next(), R"(VPNStatusDidChange ["connected"])");
  EXPECT_EQ(vpnEvents.next(), R"(VPNDidFail ["handshake timed out"])");

  // A drop reaches the window's callback and not its emitter, since vpnEvents is not read again.
  server_->Broadcast(manager::eventText(kUnexpectedDisconnectEvent, kWireGuardService, json::array()));
  EXPECT_EQ(callbacks.receiveUntil(core::Clock::now() + 10s), "vpn dropped");
  server_->Broadcast(manager::eventText(kSystemWillSleepEvent, kSleepService, json::array()));
  EXPECT_EQ(callbacks.receiveUntil(core::Clock::now() + 10s), "sleeping");
  EXPECT_TRUE(sleepHandled_.receiveUntil(core::Clock::now() + 10s));  // told once the window has handled it
  // Closing and stopping here joins the callback tasks while `callbacks`, which their lambdas
  // reference, still exists.
  vpn->Close();
  shadowsocks->Close();
  sleep->Stop();
}

// A window that did not start the connection hears of the block the service engaged for another
// one, and of its lifting, without asking: its page gets each state once.
TEST_F(RemoteServicesTest, KillSwitchChangesReachTheWindowThatDoesNotDrive) {
  ::setenv("VELTRANO_DB_PATH", (dir_ / "db").c_str(), 1);
  // The App opens storage and a keyring at startup, so both are pointed into the test directory.
  storage::setKeyring(platform::fileKeyring(dir_ / "keys"));
  testing::FakeHost host;
  auto watcher = std::make_unique<App>(remoteServiceMakers({}, socket_));
  watcher->startup(host);
  watcher->waitForStartup();  // it asked for a leftover block: connected to the service from here
  // A second, raw client plays the window that drives; a null event handler means it ignores
  // pushes.
  auto driver = manager::ManagerClient::Connect(socket_, nullptr);
  ASSERT_TRUE(driver);
  const std::string changed = "KillSwitchStateChanged ";
  const json engaged = json::array({{{"engaged", true}, {"reason", "unexpected_disconnect"}}});
  const json lifted = json::array({{{"engaged", false}, {"reason", ""}}});
  // What the page has been told, once `count` events have arrived or ten seconds have passed.
  auto pageEvents = [&](std::size_t count) {
    const auto deadline = core::Clock::now() + 10s;
    while (host.events.entries().size() < count && core::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return host.events.entries();
  };

  // The test hook only journals, so the test pushes each state change with Broadcast itself after
  // the method that caused it.
  ASSERT_TRUE((*driver)->Call("killSwitch.setEnabled", {{"enabled", true}}, 10s));
  ASSERT_TRUE((*driver)->Call("killSwitch.activate", json::object(), 10s));
  server_->Broadcast(manager::eventText(connection::kKillSwitchStateChanged, kKillSwitchService, engaged));
  // Waits for the first page event, then checks it is the only one, with the engaged state's args
  // as pushed.
  EXPECT_EQ(pageEvents(1), std::vector<std::string>{changed + engaged.dump()});
  ASSERT_TRUE((*driver)->Call("killSwitch.deactivate", json::object(), 10s));
  server_->Broadcast(manager::eventText(connection::kKillSwitchStateChanged, kKillSwitchService, lifted));
  EXPECT_EQ(pageEvents(2), (std::vector<std::string>{changed + engaged.dump(), changed + lifted.dump()}));

  // Teardown runs in reverse: the App first, then storage is closed and the keyring and database
  // path are cleared.
  watcher->shutdown();
  watcher.reset();
  (void)storage::CloseBolt();
  storage::setKeyring(nullptr);
  ::unsetenv("VELTRANO_DB_PATH");
}

TEST_F(RemoteServicesTest, SecondWindowIsBusyWhileTheFirstDrives) {
  WaitingEmitter events;
  // Each window has its own makers and so its own connection to the service.
  auto first = remoteServiceMakers({}, socket_).vpnService(events);
  auto second = remoteServiceMakers({}, socket_).vpnService(events);
  EXPECT_EQ(first->Connect(json::object()), "connected");
  // The second connection is refused with the server's busy text while the first drives the
  // tunnel.
  auto refused = second->Connect(json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), manager::kBusy);
  EXPECT_EQ(second->GetCurrentVPNStatus(), "connected");  // it still sees the connection
}

TEST_F(RemoteServicesTest, WithoutTheServiceConnectSaysSo) {
  // The socket path names no file, so every call fails to connect.
  ServiceMakers makers = remoteServiceMakers({}, (dir_ / "missing.sock").string());
  WaitingEmitter events;
  auto vpn = makers.vpnService(events);
  auto killSwitch = makers.killSwitch();
  auto connected = vpn->Connect(json::object());
  ASSERT_FALSE(connected);
  // This is the connection error text, since stringResult passes the link's error through.
  EXPECT_EQ(connected.error().text(), "the Veltrano service is not running");
  // The getters give a no-connection service's answers in place of errors.
  EXPECT_EQ(vpn->GetCurrentVPNStatus(), "disconnected");
  EXPECT_EQ(vpn->GetDataCounts(), json({{"received", 0}, {"sent", 0}}));
  EXPECT_FALSE(killSwitch->IsActive());
  EXPECT_FALSE(killSwitch->AdoptLeftover());
  EXPECT_FALSE(killSwitch->Activate());
}

// Params holding a list of one transport.
json transports(json transport) { return {{"transports", json::array({std::move(transport)})}}; }

TEST_F(RemoteServicesTest, ManagerMethodsRefuseBadParams) {
  // A raw client sends params that no window side would build, to reach each check of the methods.
  auto client = manager::ManagerClient::Connect(socket_, nullptr);
  ASSERT_TRUE(client);
  struct Case {
    const char* method;
    json params;
    std::string error;
  } cases[] = {
      {"killSwitch.setEnabled", json::object(), "bad params: enabled must be a boolean"},
      {"sleep.setEnabled", {{"enabled", "yes"}}, "bad params: enabled must be a boolean"},
      {"killSwitch.setVPNInterface", {{"name", 1}}, "bad params: name must be a string"},
      {"killSwitch.setAllowedTransports", json::object(), "bad params: transports must be a list"},
      {"killSwitch.widen", {{"transports", "x"}, {"vpnInterface", "tun"}}, "bad params: transports must be a list"},
      {"killSwitch.widen", {{"transports", json::array()}}, "bad params: vpnInterface must be a string"},
      {"killSwitch.setAllowedTransports",
       transports({{"address", "10.0.0.1"}, {"port", 1}, {"protocols", json::array({"icmp"})}}),
       R"(bad params: unknown transport protocol "icmp")"},
      {"killSwitch.setAllowedTransports",
       transports({{"address", "10.0.0.1"}, {"port", "1"}, {"protocols", json::array({"udp"})}}),
       "bad params: a transport's port must be an integer"},
      {"killSwitch.setAllowedTransports", transports({{"port", 1}, {"protocols", json::array({"udp"})}}),
       "bad params: a transport's address must be a string"},
  };
  for (const auto& c : cases) {
    auto answer = (*client)->Call(c.method, c.params, 10s);
    // Each case must be refused with exactly its text; the method and params are printed to show
    // which case failed.
    ASSERT_FALSE(answer) << c.method;
    EXPECT_EQ(answer.error().text(), c.error) << c.method << " " << c.params.dump();
  }
  // An empty journal shows that every refusal happened before a fake service was called.
  EXPECT_TRUE(journal_.entries().empty());  // nothing reached a service
}

}  // namespace
}  // namespace veltrano::app
