/*
 * Runs the Linux NetworkCommands against a FakeCommandExecutor and compares the command lines it
 * records, in order. It covers the address, routes and rules, their undo, and DNS through a
 * private resolver file. The fixture points the commands at files in a temporary directory, so
 * nothing touches the machine's own resolver or state. Each test registers undo steps with a
 * Recorder, then runs them to check what is taken back and in which order.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/tests/fake_command_executor.h"
#include "platform/tests/temp_dir.h"
#include "shadowsocks/process/network_commands.h"
#include "shadowsocks/process/tests/network_commands_testing.h"

namespace veltrano::shadowsocks::process {
namespace {

using platform::FakeCommandExecutor;
using Lines = std::vector<std::string>;

// The Linux commands on a private resolver file and state directory; the leftovers of a killed
// run are looked for once per state directory, so each test has its own.
struct IpFixture {
  platform::TempDir dir{"veltrano-ss"};
  std::shared_ptr<FakeCommandExecutor> fake = std::make_shared<FakeCommandExecutor>();
  std::unique_ptr<NetworkCommands> commands;

  // The resolver file starts with one nameserver, so the DNS test can check that it is written
  // over and then restored. The closing lambda of the options always returns true.
  IpFixture() {
    std::ofstream(dir.path() / "resolv.conf") << "nameserver 10.20.0.1\n";
    commands = linuxNetworkCommands(fake, {dir.path() / "resolv.conf", dir.path() / "mountinfo", dir.path() / "no-resolved",
                                           dir.path() / "state", [] { return true; }});
  }
  // The command lines without the nft scripts' temporary file names.
  Lines lines() const {
    Lines out;
    // Scripts given to nft go through temporary files whose names differ per run, so they are
    // replaced by a fixed text before comparing.
    for (auto line : fake->commandLines()) out.push_back(line.starts_with("nft -f ") ? "nft -f SCRIPT" : line);
    return out;
  }
};

// Both lists cover IPv4 and IPv6 alike. Setup removes leftover rules before adding them, and undo
// removes them again.
const Lines kRuleRemoval = {"ip -4 rule del table main suppress_prefixlength 0 priority 30322 protocol 86",
                            "ip -4 rule del not fwmark 0x7674 table 30324 priority 30323 protocol 86",
                            "ip -6 rule del table main suppress_prefixlength 0 priority 30322 protocol 86",
                            "ip -6 rule del not fwmark 0x7674 table 30324 priority 30323 protocol 86"};
const Lines kRules = {"ip -4 rule add table main suppress_prefixlength 0 priority 30322 protocol 86",
                      "ip -4 rule add not fwmark 0x7674 table 30324 priority 30323 protocol 86",
                      "ip -6 rule add table main suppress_prefixlength 0 priority 30322 protocol 86",
                      "ip -6 rule add not fwmark 0x7674 table 30324 priority 30323 protocol 86"};
const Lines kRouteFlush = {"ip -4 route flush table 30324 proto 86", "ip -4 route flush proto 86",
                           "ip -6 route flush table 30324 proto 86", "ip -6 route flush proto 86"};

Lines joined(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(IpCommands, AddressLinkRulesRoutesAndGuard) {
  IpFixture f;
  TunnelNetwork net = network();
  net.tunDevice = "vtun0";
  net.server = "10.30.0.2";
  Recorder undo;
  ASSERT_TRUE(f.commands->setIPAddress(net, undo.registrar()));
  ASSERT_TRUE(f.commands->addRoutes(net, undo.registrar()));
  EXPECT_EQ(f.lines(), joined({{"ip addr replace 192.168.123.1/24 dev vtun0", "ip link set dev vtun0 up mtu 1420"},
                               kRuleRemoval, kRouteFlush, {"nft -f SCRIPT", "nft -f SCRIPT"},
                               {"nft -f SCRIPT"}, kRuleRemoval, kRules,
                               {"ip -4 route replace 0.0.0.0/1 dev vtun0 table 30324 metric 1 proto 86",
                                "ip -4 route replace 128.0.0.0/1 dev vtun0 table 30324 metric 1 proto 86",
                                "ip -6 route replace ::/1 dev vtun0 table 30324 metric 1 proto 86",
                                "ip -6 route replace 8000::/1 dev vtun0 table 30324 metric 1 proto 86"}}));
  f.fake->clearCalls();
  undo.runAll();
  // Undo runs in reverse: IPv6 routes before IPv4, then the rules, and the last nft script at the
  // end.
  EXPECT_EQ(f.lines(), joined({{"ip -6 route del ::/1 dev vtun0 table 30324 proto 86",
                                "ip -6 route del 8000::/1 dev vtun0 table 30324 proto 86",
                                "ip -4 route del 0.0.0.0/1 dev vtun0 table 30324 proto 86",
                                "ip -4 route del 128.0.0.0/1 dev vtun0 table 30324 proto 86"},
                               kRuleRemoval, {"nft -f SCRIPT"}}));
}

TEST(IpCommands, WithoutIPv6TheIPv4RoutesStillServe) {
  IpFixture f;
  // When the first IPv6 route fails, addRoutes still succeeds, and its undo then has no IPv6
  // routes to remove.
  f.fake->on("ip -6 route replace ::/1", failure("RTNETLINK answers: Permission denied"));
  TunnelNetwork net = network();
  net.tunDevice = "vtun0";
  net.server = "10.30.0.2";
  Recorder undo;
  ASSERT_TRUE(f.commands->addRoutes(net, undo.registrar()));
  f.fake->clearCalls();
  undo.runAll();
  EXPECT_EQ(f.lines(), joined({{"ip -4 route del 0.0.0.0/1 dev vtun0 table 30324 proto 86",
                                "ip -4 route del 128.0.0.0/1 dev vtun0 table 30324 proto 86"},
                               kRuleRemoval, {"nft -f SCRIPT"}}));
}

TEST(IpCommands, DnsThroughTheResolverFileUndoneByItsStep) {
  IpFixture f;
  TunnelNetwork net = network({"10.9.0.1"});
  Recorder undo;
  ASSERT_TRUE(f.commands->setDNS(net, undo.registrar()));
  std::ifstream written(f.dir.path() / "resolv.conf");
  std::string first, second;
  std::getline(written, first);
  std::getline(written, second);
  // Only the second line is checked for the tunnel's DNS server.
  EXPECT_EQ(second, "nameserver 10.9.0.1");
  undo.runAll();
  std::ifstream restored(f.dir.path() / "resolv.conf");
  std::getline(restored, first);
  EXPECT_EQ(first, "nameserver 10.20.0.1");
}

TEST(IpCommands, RefusesAMaskThatIsNoPrefix) {
  IpFixture f;
  TunnelNetwork net = network();
  net.tunMask = "255.0.255.0";
  Recorder undo;
  EXPECT_EQ(f.commands->setIPAddress(net, undo.registrar()).error().text(), "invalid network mask: 255.0.255.0");
  // The mask is refused before any command runs.
  EXPECT_TRUE(f.fake->commandLines().empty());
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
