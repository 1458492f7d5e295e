/*
 * Tests TunnelProcess and ProcessManager against FakeTunnelSystem. The fake's switches, as used
 * here, make the child exit, leave the device missing, foreign or already present, make the server
 * unreachable or the binary missing, and record commands, pauses and child arguments. The tests
 * cover the command-line arguments, the setup and undo commands with their pauses, which failures
 * abort a start and what they undo, the single server lookup, and how the manager's status follows
 * the child. The last test runs only as root. It checks that the binary search ignores the working
 * directory and PATH, and that a child gets only the system PATH plus the given variables.
 */
#include "shadowsocks/process/tunnel_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/command_executor.h"
#include "shadowsocks/process/child_process.h"
#include "shadowsocks/process/tests/fake_tunnel_system.h"
#include "shadowsocks/process/process_manager.h"
#include "shadowsocks/process/tun2socks_program.h"

namespace veltrano::shadowsocks::process {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;


// The password "p@ss:w0rd" contains both '@' and ':'. The argument test expects it dropped from
// -proxy, and the start test expects it whole in TUN2SOCKS_PASSWORD.
const std::string kProxy = "ss://chacha20-ietf-poly1305:p@ss:w0rd@10.30.0.2:8388";

// Defaults are the existing interface "eth0", MTU 1420 and two DNS servers.
std::shared_ptr<TunnelProcess> newTunnel(FakeTunnelSystem& fake, const std::string& primary = "eth0", int mtu = 1420,
                                         std::vector<std::string> dns = {"10.9.0.1", "10.9.0.2"}) {
  return TunnelProcess::NewTunnelProcess(kProxy, "wintun", "192.168.123.1", "255.255.255.0", mtu, primary, dns,
                                         fake.make());
}

// Polls every 10 ms for up to 10 s, for state that the child's threads change.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TunnelProcess, ArgumentListKeepsThePasswordOff) {
  struct Case {
    std::string primary;
    int mtu;
    Lines args;
    std::uint32_t mark = 0;
  } cases[] = {
      {"eth0", 1420,
       {"-device", "wintun", "-proxy", "ss://chacha20-ietf-poly1305@10.30.0.2:8388", "-interface", "eth0", "-mtu", "1420",
        "-tcp-sndbuf", "524288", "-tcp-rcvbuf", "524288", "-tcp-auto-tuning", "-udp-timeout", "60s", "-loglevel",
        "error"}},
      // "Ethernet" names no interface here: no -interface pair, two items shorter.
      {"Ethernet", 0,
       {"-device", "wintun", "-proxy", "ss://chacha20-ietf-poly1305@10.30.0.2:8388", "-mtu", "1500", "-tcp-sndbuf",
        "524288", "-tcp-rcvbuf", "524288", "-tcp-auto-tuning", "-udp-timeout", "60s", "-loglevel", "error"}},
      {"eth0", -5,
       {"-device", "wintun", "-proxy", "ss://chacha20-ietf-poly1305@10.30.0.2:8388", "-interface", "eth0", "-mtu", "1500",
        "-tcp-sndbuf", "524288", "-tcp-rcvbuf", "524288", "-tcp-auto-tuning", "-udp-timeout", "60s", "-loglevel",
        "error"}},
      // Marked sockets follow the system's routing wherever it leads: bound to no interface.
      {"eth0", 1420,
       {"-device", "wintun", "-proxy", "ss://chacha20-ietf-poly1305@10.30.0.2:8388", "-fwmark", "30324", "-mtu", "1420",
        "-tcp-sndbuf", "524288", "-tcp-rcvbuf", "524288", "-tcp-auto-tuning", "-udp-timeout", "60s", "-loglevel",
        "error"},
       30324},
  };
  // A fresh fake for each case keeps one case's socket mark or interface from reaching the next.
  for (const Case& c : cases) {
    FakeTunnelSystem fake;
    auto system = fake.make();
    // Mark 30324 puts -fwmark in place of -interface even though eth0 exists.
    system.socketMark = c.mark;
    auto tunnel = TunnelProcess::NewTunnelProcess(kProxy, "wintun", "192.168.123.1", "255.255.255.0", c.mtu, c.primary,
                                                  {"10.9.0.1"}, std::move(system));
    EXPECT_EQ(tunnel->buildCommandArgs(), c.args) << c.primary << " " << c.mtu << " " << c.mark;
  }
}

TEST(TunnelProcess, StartConfiguresStopUndoesInReverseWithPauses) {
  FakeTunnelSystem fake;
  auto tunnel = newTunnel(fake);
  ASSERT_TRUE(tunnel->Start());
  EXPECT_TRUE(tunnel->IsRunning());
  // The password reaches the child only through its environment, never its arguments.
  EXPECT_EQ(fake.env(), Lines{"TUN2SOCKS_PASSWORD=p@ss:w0rd"});
  // One successful attempt: 300 ms before the address, 100 ms before DNS and 100 ms before the
  // routes.
  EXPECT_EQ(fake.pauses(), (std::vector<long>{300, 100, 100}));
  EXPECT_EQ(fake.executor->commandLines().size(), 5u);  // address, 2 DNS, flush, route
  EXPECT_EQ(tunnel->GetStats(), (TrafficCounters{{"received", 123456}, {"sent", 7890}}));

  fake.executor->clearCalls();
  fake.clearPauses();
  EXPECT_TRUE(tunnel->Stop());
  EXPECT_FALSE(tunnel->IsRunning());
  // Setup order reversed: the route is deleted before DNS is flushed.
  EXPECT_EQ(fake.executor->commandLines(),
            (Lines{"netsh interface ipv4 delete route 0.0.0.0/0 wintun store=active", "ipconfig /flushdns"}));
  EXPECT_EQ(fake.pauses(), (std::vector<long>{166, 166}));  // three steps, the address's own does nothing
  // Stop cleared isRunning_, so both stats and uptime now read zero.
  EXPECT_EQ(tunnel->GetStats(), (TrafficCounters{{"received", 0}, {"sent", 0}}));
  EXPECT_EQ(tunnel->GetUptime(), std::chrono::steady_clock::duration::zero());
}

TEST(TunnelProcess, ThreeFailedConfigurationsStopTheTunnel) {
  FakeTunnelSystem fake;
  // Every address command fails, so each of the three attempts stops at its first step.
  fake.executor->on("netsh interface ipv4 set address", {"Element not found.", core::Error("exit status 1")});
  auto tunnel = newTunnel(fake);
  auto status = tunnel->Start();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "failed to configure network after 3 attempts: failed to set IP address: netsh command failed: exit "
            "status 1, output: Element not found.");
  // Attempt 1 pauses 300 ms before the address; attempts 2 and 3 add a 300 ms retry wait each. No
  // DNS or route pause is ever reached.
  EXPECT_EQ(fake.pauses(), (std::vector<long>{300, 300, 300, 300, 300}));
  // failStart ran Stop, which cleared isRunning_.
  EXPECT_FALSE(tunnel->IsRunning());
}

// The server is looked up once per start, however often the set-up is tried: each lookup may
// block on a resolver.
TEST(TunnelProcess, LooksTheServerUpOncePerStart) {
  struct Case {
    const char* name;
    bool configurationFails;
  } cases[] = {{"started", false}, {"three failed configurations", true}};
  for (const Case& c : cases) {
    FakeTunnelSystem fake;
    fake.executor->on("route print 0.0.0.0", {"0.0.0.0 0.0.0.0 10.20.0.1 10.20.0.5 10", std::nullopt});
    if (c.configurationFails) {
      fake.executor->on("netsh interface ipv4 set address", {"Element not found.", core::Error("exit status 1")});
    }
    TunnelSystem system = fake.make();
    int lookups = 0;
    // Counts the lookups. The expected count is one whether the start succeeds or all three
    // configurations fail.
    system.resolveIPv4 = [&lookups](const std::string&) {
      ++lookups;
      return std::string("10.30.0.2");
    };
    // No such interface here: the server gets a host route, the case that needs its address.
    auto tunnel = TunnelProcess::NewTunnelProcess(kProxy, "wintun", "192.168.123.1", "255.255.255.0", 1420,
                                                  "Ethernet", {"10.9.0.1"}, system);
    auto started = tunnel->Start();
    EXPECT_EQ(static_cast<bool>(started), !c.configurationFails) << c.name << ": " << (started ? "" : started.error().text());
    EXPECT_EQ(lookups, 1) << c.name;
    // After a failed start this does nothing more, because failStart already ran Stop.
    tunnel->Stop();
  }
}

// Up only with tun2socks alive, its own new TUN device, and the server reached; anything else
// fails the start and undoes every change it made.
TEST(TunnelProcess, StartsOnlyWithALiveChildItsOwnDeviceAndTheServerReached) {
  // The last two undo commands of a successful setup. A failed start that got as far as
  // configuring must end its command log with them.
  const Lines undo = {"netsh interface ipv4 delete route 0.0.0.0/0 wintun store=active", "ipconfig /flushdns"};
  struct Case {
    const char* name;
    std::function<void(FakeTunnelSystem&)> arrange;
    std::string failure;  // empty: up
    // True when the fake recorded child arguments, that is, when spawn was called.
    bool spawned;
    // True when any network command ran.
    bool configured;
  } cases[] = {
      {"all there", [](FakeTunnelSystem&) {}, "", true, true},
      // The device never appears, so only the exit can end the wait.
      {"child exits during start",
       [](FakeTunnelSystem& f) {
         // An immediate exit with no device means awaitDevice can only end through the recorded
         // exit, before any configuration.
         f.exitAtOnce = true;
         f.deviceNeverMade = true;
       },
       "tun2socks exited during start: exit status 3", true, false},
      {"device existed before", [](FakeTunnelSystem& f) { f.deviceExistsBefore = true; },
       "device wintun already exists", false, false},
      {"device is no TUN device", [](FakeTunnelSystem& f) { f.deviceNotTun = true; },
       "device wintun is not a TUN device", true, false},
      {"server unreachable", [](FakeTunnelSystem& f) { f.serverUnreachable = true; },
       "Shadowsocks server not reachable: connect: connection refused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTunnelSystem fake;
    c.arrange(fake);
    auto tunnel = newTunnel(fake);
    auto status = tunnel->Start();
    EXPECT_EQ(!fake.args().empty(), c.spawned);
    const Lines commands = fake.executor->commandLines();
    EXPECT_EQ(!commands.empty(), c.configured);
    if (c.failure.empty()) {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_TRUE(tunnel->IsRunning());
      tunnel->Stop();
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.failure);
    EXPECT_FALSE(tunnel->IsRunning());
    // Only the server-unreachable case configured the network before failing. Its log must end
    // with the undo commands that failStart ran.
    if (c.configured) {
      ASSERT_GE(commands.size(), undo.size());
      EXPECT_EQ(Lines(commands.end() - 2, commands.end()), undo);
    }
  }
}

TEST(TunnelProcess, StopBeforeStartDoesNothing) {
  FakeTunnelSystem fake;
  auto tunnel = newTunnel(fake);
  // started_ was never set, so Stop returns before any command or pause.
  EXPECT_TRUE(tunnel->Stop());
  EXPECT_TRUE(fake.executor->commandLines().empty());
  EXPECT_TRUE(fake.pauses().empty());
}

TEST(TunnelProcess, WithoutAPrimaryInterfaceTheServerGetsAHostRoute) {
  FakeTunnelSystem fake;
  fake.executor->on("route print 0.0.0.0", {"0.0.0.0 0.0.0.0 10.20.0.1 10.20.0.5 10", std::nullopt});
  // "Ethernet" is no interface here, so primaryInterface_ is cleared and network() gives the
  // server a host route. The empty DNS list adds no DNS command.
  auto tunnel = newTunnel(fake, "Ethernet", 1420, {});
  ASSERT_TRUE(tunnel->Start());
  // With no DNS servers, the address command is followed directly by the default-route lookup.
  EXPECT_EQ(fake.executor->commandLines()[1], "route print 0.0.0.0");
  EXPECT_EQ(fake.executor->commandLines()[2], "route add 10.30.0.2 mask 255.255.255.255 10.20.0.1 metric 1");
  fake.executor->clearCalls();
  tunnel->Stop();
  // Stop's undo steps include removing the server's host route.
  EXPECT_EQ(fake.executor->commandLines().back(), "route delete 10.30.0.2");
}

TEST(ProcessManager, StatusFollowsTheTunnelAndAChildThatExitsByItself) {
  FakeTunnelSystem fake;
  // The manager gets its TunnelSystem from this factory, which here always returns one built from
  // the fake.
  ProcessManager manager([&] { return fake.make(); });
  EXPECT_EQ(manager.GetManagerStatus(), "stopped");
  manager.StartManager();
  EXPECT_EQ(manager.GetManagerStatus(), "running");
  EXPECT_EQ(manager.GetTunnelStatus(), "stopped");
  // A manager without a tunnel still reports zero counters.
  EXPECT_EQ(*manager.GetTunnelStats(), (TrafficCounters{{"received", 0}, {"sent", 0}}));

  ASSERT_TRUE(manager.StartTunnel("veltrano-shadowsocks", kProxy, "wintun", "192.168.123.1", "255.255.255.0", "eth0",
                                  {}, 1500));
  EXPECT_EQ(manager.GetTunnelStatus(), "running");
  EXPECT_EQ(manager.GetTunnelName(), "veltrano-shadowsocks");
  manager.StopTunnel();
  EXPECT_EQ(manager.GetTunnelStatus(), "stopped");
  EXPECT_EQ(manager.GetTunnelName(), "");

  const auto exits = std::filesystem::path(::testing::TempDir()) / "tun2socks-exits";
  // Removed first so that the child does not exit as soon as it starts; creating the file later
  // makes it exit by itself.
  std::filesystem::remove(exits);
  fake.exitWhenExists = exits;
  ASSERT_TRUE(manager.StartTunnel("veltrano-shadowsocks", kProxy, "wintun", "192.168.123.1", "255.255.255.0", "eth0",
                                  {}, 1500));
  EXPECT_EQ(manager.GetTunnelStatus(), "running");
  std::ofstream(exits).put('\n');
  // The exit arrives on the child's thread through onChildExit, which clears isRunning_, so the
  // status turns to "error" only after some delay.
  EXPECT_TRUE(eventually([&] { return manager.GetTunnelStatus() == "error"; }));
  std::filesystem::remove(exits);
  // Close ends the tunnel as well as the manager.
  manager.Close();
  EXPECT_EQ(manager.GetManagerStatus(), "stopped");
  EXPECT_EQ(manager.GetTunnelStatus(), "stopped");
}

TEST(ProcessManager, AServerThatStopsAnsweringIsAnErrorUntilItAnswersAgain) {
  FakeTunnelSystem fake;
  const auto answers = std::filesystem::path(::testing::TempDir()) / "tun2socks-server-answers";
  std::filesystem::remove(answers);
  // While this file is missing, the fake child reports that the server stopped answering; once it
  // exists, the child reports answers again.
  fake.answersWhenExists = answers;
  ProcessManager manager([&] { return fake.make(); });
  manager.StartManager();
  ASSERT_TRUE(manager.StartTunnel("veltrano-shadowsocks", kProxy, "wintun", "192.168.123.1", "255.255.255.0", "eth0",
                                  {}, 1500));
  // serverUnresponsive_ shows up as "error" while the tunnel itself stays up.
  EXPECT_TRUE(eventually([&] { return manager.GetTunnelStatus() == "error"; }));
  std::ofstream(answers).put('\n');
  EXPECT_TRUE(eventually([&] { return manager.GetTunnelStatus() == "running"; }));
  manager.Close();
  EXPECT_EQ(manager.GetTunnelStatus(), "stopped");
  std::filesystem::remove(answers);
}

TEST(ProcessManager, AFailedStartIsRemembered) {
  FakeTunnelSystem fake;
  // The missing binary fails Start before any spawn.
  fake.binaryMissing = true;
  ProcessManager manager([&] { return fake.make(); });
  auto status = manager.StartTunnel("t", kProxy, "wintun", "192.168.123.1", "255.255.255.0", "eth0", {}, 1500);
  ASSERT_FALSE(status);
  // The manager adds "failed to start tunnel" in front, while the error it remembers keeps the
  // unwrapped text.
  EXPECT_EQ(status.error().text(), "failed to start tunnel: tun2socks binary not found: tun2socks not found in any search path");
  auto [error, when] = manager.GetLastError();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "tun2socks binary not found: tun2socks not found in any search path");
  // A failed start leaves the status "stopped", not "error".
  EXPECT_EQ(manager.GetTunnelStatus(), "stopped");
}

// Run as root, neither a tun2socks in the working directory or the user's PATH is found nor does
// anything of the user's environment reach the child.
TEST(RootRun, TrustsNothingOfTheUsersEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vts-root-" + std::to_string(::getpid()));
  const std::string name = tun2socksProgramName();
  // Plants an executable script both in the working directory and at the front of PATH.
  for (const char* dir : {"cwd", "path"}) {
    fs::create_directories(root / dir);
    std::ofstream(root / dir / name) << "#!/bin/sh\n";
    fs::permissions(root / dir / name, fs::perms::owner_all);
  }
  const fs::path before = fs::current_path();
  const char* pathBefore = std::getenv("PATH");
  const std::string savedPath = pathBefore ? pathBefore : "";
  // The directory and PATH are changed only around findBinary and restored right after, so later
  // steps and tests see the original values.
  fs::current_path(root / "cwd");
  ::setenv("PATH", ((root / "path").string() + ":" + savedPath).c_str(), 1);
  auto found = systemTunnelSystem().findBinary();
  fs::current_path(before);
  ::setenv("PATH", savedPath.c_str(), 1);
  // A root run may find no tun2socks at all, so only a found path is checked.
  if (found) {
    EXPECT_NE(found->parent_path(), root / "cwd");
    EXPECT_NE(found->parent_path(), root / "path");
  }

  ::setenv("VELTRANO_PLANTED", "1", 1);
  std::mutex mu;
  std::string exit;
  // The script succeeds only if VELTRANO_PLANTED did not reach the child, PATH equals
  // platform::kSystemPath passed as $1, and EXTRA arrived from the given environment. "exit status
  // 0" confirms all three.
  auto child = ChildProcess::start(
      "/bin/sh", {"-c", R"(test -z "$VELTRANO_PLANTED" && test "$PATH" = "$1" && test "$EXTRA" = yes)", "sh",
                  std::string(platform::kSystemPath)},
      {"EXTRA=yes"}, {.onExit = [&](const std::string& how) {
        std::lock_guard lock(mu);
        exit = how;
      }});
  ::unsetenv("VELTRANO_PLANTED");
  ASSERT_TRUE(child) << child.error().text();
  // The exit text arrives through the callback, possibly after waitFor returns, hence the polling
  // below under mu.
  ASSERT_TRUE((*child)->waitFor(10s));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return exit == "exit status 0";
  })) << exit;
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
