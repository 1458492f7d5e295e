/*
 * Tests the Windows network backend without Windows. Each test scripts a fake command executor's
 * reply per command line. The backend runs its commands through a command runner built on that
 * executor, and the test compares the resulting errors or the recorded command lines. Captured
 * outputs come from fixture files in the directory named by VELTRANO_WINDOWS_FIXTURES. The fixture
 * builds the backend once per test with a fixed executable directory, a file check that matches
 * only the path in existing, and no registration pause, so no test waits.
 */
#include "wireguard/process/windows_network.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/tests/fake_command_executor.h"

namespace veltrano::wireguard::process {
namespace {

using platform::CommandOutput;
using Lines = std::vector<std::string>;

// Reads the whole file in binary mode, so the Windows line endings of the captured output reach
// the backend unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANO_WINDOWS_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A reply that carries output and an error together, the shape a command exiting with a non-zero
// status takes in these tests.
CommandOutput failed(std::string output) { return {std::move(output), core::Error("exit status 1")}; }

class WindowsNetworkTest : public ::testing::Test {
 protected:
  WindowsNetworkTest() {
    WindowsNetworkOptions options;
    options.executableDir = [] { return std::filesystem::path("C:\\Program Files\\Veltrano"); };
    // Captures this, so a test can set existing after construction and the backend sees it on its
    // next check. While existing is empty, no path exists.
    options.fileExists = [this](const std::filesystem::path& p) { return p.string() == existing; };
    options.adapterRegistrationPause = {};
    network = makeWindowsNetwork(runner, options);
  }

  std::shared_ptr<platform::FakeCommandExecutor> executor = std::make_shared<platform::FakeCommandExecutor>();
  // A zero cooldown keeps the runner from waiting between the scripted commands.
  CommandRunner runner{executor, core::Context::background(), CommandRunnerLimits{.commandCooldown = std::chrono::milliseconds(0)}};
  std::string existing;
  std::unique_ptr<SystemNetwork> network;
};

TEST_F(WindowsNetworkTest, AddressUsesTheExactCommandLines) {
  ASSERT_TRUE(network->setAddress("veltrano", "10.8.0.2/24"));
  ASSERT_TRUE(network->setAddress("veltrano", "fd00::2/64"));
  // The IPv4 address goes in with a single-host mask and no gateway, even though its prefix is
  // /24. The IPv6 address keeps its /64. Both use the active store only.
  EXPECT_EQ(executor->commandLines(), (Lines{
      "netsh interface ip set address name=veltrano static 10.8.0.2 255.255.255.255 gateway=none store=active",
      "netsh interface ipv6 set address interface=veltrano fd00::2/64 store=active",
  }));
}

TEST_F(WindowsNetworkTest, AdministratorCheck) {
  struct Case {
    CommandOutput reply;
    std::string want;
  };
  // Three readings of net session: no error passes; a failed run whose output is the access-denied
  // fixture means missing rights; an error with no output, where the program could not start, is
  // wrapped as unverifiable.
  const std::vector<Case> cases = {
      {{"There are no entries in the list.", std::nullopt}, ""},
      {failed(fixture("net_session_denied.txt")), "administrator privileges required - please run as administrator"},
      {{"", core::Error("exec: \"net\": executable file not found")},
       "cannot verify administrator privileges: command net session failed: exec: \"net\": executable file not found"},
  };
  for (const auto& c : cases) {
    // Each case replaces the reply for the same command line, so one backend serves every case.
    executor->on("net session", c.reply);
    auto got = network->validateAdministratorPrivileges();
    // An empty want stands for success.
    EXPECT_EQ(got ? "" : got.error().text(), c.want);
  }
}

TEST_F(WindowsNetworkTest, DriverLookedForBesideTheExecutableThenInSystem32) {
  // With existing empty, neither the path beside the executable nor the System32 one exists. Once
  // only the System32 path exists, the check passes.
  EXPECT_EQ(network->validateTunDriver().error().text(), "WinTun driver not found - please ensure wintun.dll is available");
  existing = "C:\\Windows\\System32\\wintun.dll";
  EXPECT_TRUE(network->validateTunDriver());
}

TEST_F(WindowsNetworkTest, AddressConflicts) {
  struct Case {
    const char* fixture;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"netsh_show_addresses_own.txt", ""},
           {"netsh_show_addresses_taken.txt", "IP address 10.8.0.2 already in use on another interface"},
       }) {
    executor->on("netsh interface ip show addresses", {fixture(c.fixture), std::nullopt});
    executor->on("ipconfig /all", {fixture("ipconfig_all.txt"), std::nullopt});
    auto got = network->validateIPAddressConflicts("10.8.0.2", "veltrano");
    EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.fixture;
  }
  EXPECT_TRUE(isIPInSameSubnet("10.8.0.2", "10.8.0.77"));
  EXPECT_FALSE(isIPInSameSubnet("10.8.0.2", "10.8.1.2"));
  EXPECT_FALSE(isIPInSameSubnet("10.8", "10.8"));
}

TEST_F(WindowsNetworkTest, NetworkStackNeedsADefaultRoute) {
  executor->on("route print 0.0.0.0", {fixture("route_print_no_default.txt"), std::nullopt});
  // A route print reply without a default route makes the stack check fail.
  EXPECT_EQ(network->validateNetworkStack().error().text(), "no default gateway found - check network connection");
}

TEST_F(WindowsNetworkTest, Readiness) {
  executor->on("netsh interface show interface", {fixture("netsh_show_interface_connected.txt"), std::nullopt});
  EXPECT_TRUE(network->interfaceReady("veltrano").value());
  // A Connect state of Disconnected yields false rather than an error.
  executor->on("netsh interface show interface", {"veltrano\r\n   Connect state:        Disconnected\r\n", std::nullopt});
  EXPECT_FALSE(network->interfaceReady("veltrano").value());
}

}  // namespace
}  // namespace veltrano::wireguard::process
