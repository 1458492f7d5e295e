/*
 * Tests the Linux backend on a temporary directory by comparing the exact command lines it would
 * run and the resolver file it leaves. A dead client's leftovers are removed once, on a process's
 * first change, and not while another client holds the lock. DNS is set by rewriting the resolver
 * file or through resolvectl, and it is refused in a namespace without a resolver file of its own.
 * Guard and tuning each go through their own nft scripts, which are captured when nft runs because
 * the rule files are deleted afterward.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "network/instance_lock.h"
#include "network/resolv_conf.h"
#include "network/system_network.h"
#include "network/tests/file_text.h"
#include "platform/tests/fake_command_executor.h"
#include "platform/tests/temp_dir.h"

namespace veltrano::network {
namespace {

namespace fs = std::filesystem;

// A Linux backend on a temporary directory: resolver file, mount table and state directory are
// the fixture's; commands are recorded, and each nft script is kept as it was when nft ran.
struct Fixture {
  platform::TempDir dir{"veltrano-net"};
  std::shared_ptr<platform::FakeCommandExecutor> fake = std::make_shared<platform::FakeCommandExecutor>();
  std::vector<std::string> scripts;
  // Read through the callback in options() each time the backend asks, so a case can set it after
  // construction and before network().
  bool initialNamespace = true;

  Fixture() {
    std::ofstream(dir.path() / "resolv.conf") << "nameserver 192.168.1.1\n";
    std::ofstream(dir.path() / "mountinfo") << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    // For "nft -f FILE" the script is copied at once, since the state directory no longer holds it
    // later; every command gets a default CommandOutput.
    fake->setHandler([this](const core::Context&, const std::vector<std::string>& args) {
      if (args.size() == 3 && args[0] == "nft") scripts.push_back(fileText(args[2]));
      return platform::CommandOutput{};
    });
  }

  LinuxNetworkOptions options() {
    // By position: resolver file, mount table, a directory whose existence stands for resolved
    // running (absent until a test creates it), state directory, namespace check.
    return {dir.path() / "resolv.conf", dir.path() / "mountinfo", dir.path() / "no-resolved", dir.path() / "state",
            [this] { return initialNamespace; }};
  }
  std::unique_ptr<SystemNetwork> network() { return linuxNetwork(commandsOf(fake), options()); }
  // The path the lock would take for this namespace, so a test can hold it as another client
  // would.
  fs::path lockFile() { return namespaceLockFile(dir.path() / "state"); }
};

// The rules' removal, then the routes' flush.
const std::vector<std::string> kLeftoverRemoval = {
    "ip -4 rule del table main suppress_prefixlength 0 priority 30322 protocol 86",
    "ip -4 rule del not fwmark 0x7674 table 30324 priority 30323 protocol 86",
    "ip -6 rule del table main suppress_prefixlength 0 priority 30322 protocol 86",
    "ip -6 rule del not fwmark 0x7674 table 30324 priority 30323 protocol 86",
    "ip -4 route flush table 30324 proto 86",
    "ip -4 route flush proto 86",
    "ip -6 route flush table 30324 proto 86",
    "ip -6 route flush proto 86"};

// The resolver file starts as a tunnel file that a killed client left behind. The first addRoute
// must run the eight rule and route removals, then two nft runs removing the guard and tuning
// tables, then the route itself: 8 + 3 lines.
TEST(LinuxNetwork, FirstChangeOfAProcessRemovesADeadClientsLeftoversOnce) {
  Fixture f;
  std::ofstream(f.dir.path() / "resolv.conf") << tunnelResolvConf({"10.64.0.1"}, {"nameserver 192.168.1.1\n", ""});
  auto net = f.network();
  ASSERT_TRUE(net->addRoute("veltrano", routeEntry("10.0.0.0/8")));
  auto lines = f.fake->commandLines();
  ASSERT_EQ(lines.size(), kLeftoverRemoval.size() + 3);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + kLeftoverRemoval.size()), kLeftoverRemoval);
  EXPECT_TRUE(lines[kLeftoverRemoval.size()].starts_with("nft -f ")) << lines[kLeftoverRemoval.size()];
  EXPECT_EQ(f.scripts, (std::vector<std::string>{tableRemoveScript(kGuardTable), tableRemoveScript(kTuningTable)}));
  EXPECT_EQ(lines.back(), "ip -4 route replace 10.0.0.0/8 dev veltrano table 30324 metric 1 proto 86");
  // The original that was kept inside the tunnel file is back.
  EXPECT_EQ(fileText(f.dir.path() / "resolv.conf"), "nameserver 192.168.1.1\n");

  f.fake->clearCalls();
  // Neither another removeLeftovers nor a new backend in the same process repeats the cleanup;
  // only the route command remains.
  net->removeLeftovers();
  ASSERT_TRUE(f.network()->addRoute("veltrano", routeEntry("10.0.0.0/8")));
  EXPECT_EQ(f.fake->commandLines(),
            std::vector<std::string>{"ip -4 route replace 10.0.0.0/8 dev veltrano table 30324 metric 1 proto 86"});
}

TEST(LinuxNetwork, ALiveClientsChangesAreNotTouched) {
  Fixture f;
  std::string theirs = tunnelResolvConf({"10.64.0.1"}, {"nameserver 192.168.1.1\n", ""});
  std::ofstream(f.dir.path() / "resolv.conf") << theirs;
  fs::create_directories(f.lockFile().parent_path());
  // A second open file description holds the lock, as a live client would; removeLeftovers must
  // then run nothing and leave that client's resolver file.
  int other = ::open(f.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  f.network()->removeLeftovers();
  ::close(other);
  EXPECT_TRUE(f.fake->commandLines().empty());
  EXPECT_EQ(fileText(f.dir.path() / "resolv.conf"), theirs);
}

TEST(LinuxNetwork, DnsThroughTheResolverFileAndBack) {
  struct Case {
    const char* name;
    bool initialNamespace;
    bool mounted;
    std::string error;
  };
  const Case cases[] = {
      {"system namespace, plain file", true, false, ""},
      {"namespace with its own file", false, true, ""},
      {"namespace without one", false, false,
       "the tunnel is not in the system's network namespace and this namespace has no resolver file of its own; DNS left "
       "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.initialNamespace = c.initialNamespace;
    if (c.mounted) {
      // Appends a mount whose mount point is the fixture's resolver file, so the backend sees that
      // file as bind-mounted.
      std::ofstream(f.dir.path() / "mountinfo", std::ios::app)
          << "612 22 8:1 /etc/netns/x/resolv.conf " << (f.dir.path() / "resolv.conf").string() << " rw - ext4 /dev/sda1 rw\n";
    }
    auto net = f.network();
    auto set = net->setDNS("veltrano", {"10.64.0.1"});
    // In the refused case the error text is compared whole, and the file must be left as it was.
    if (!c.error.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().text(), c.error);
      EXPECT_EQ(fileText(f.dir.path() / "resolv.conf"), "nameserver 192.168.1.1\n");
      continue;
    }
    ASSERT_TRUE(set) << set.error().text();
    // The server line follows the marker line, hence the leading newline.
    EXPECT_TRUE(fileText(f.dir.path() / "resolv.conf").find("\nnameserver 10.64.0.1\n") != std::string::npos);
    net->revertDNS("veltrano");
    EXPECT_EQ(fileText(f.dir.path() / "resolv.conf"), "nameserver 192.168.1.1\n");
  }
}

TEST(LinuxNetwork, DnsThroughSystemdResolved) {
  Fixture f;
  fs::create_directories(f.dir.path() / "no-resolved");  // now it runs
  std::ofstream(f.dir.path() / "resolv.conf") << "nameserver 127.0.0.53\noptions edns0\n";
  auto net = f.network();
  ASSERT_TRUE(net->setDNS("veltrano", {"10.64.0.1", "10.64.0.2"}));
  // Clearing here limits the checks to the revert and to a second set, where one server gives one
  // dns call and the "~." routing domain.
  f.fake->clearCalls();
  net->revertDNS("veltrano");
  EXPECT_EQ(f.fake->commandLines(), std::vector<std::string>{"resolvectl revert veltrano"});
  f.fake->clearCalls();
  ASSERT_TRUE(net->setDNS("veltrano", {"10.64.0.1"}));
  EXPECT_EQ(f.fake->commandLines(),
            (std::vector<std::string>{"resolvectl dns veltrano 10.64.0.1", "resolvectl domain veltrano ~."}));
}

TEST(LinuxNetwork, GuardAndTuningAreOneTransactionEach) {
  Fixture f;
  auto net = f.network();
  // The leftover cleanup runs first and its scripts are cleared, so only this sequence's four
  // scripts are compared, in order.
  net->removeLeftovers();
  f.scripts.clear();
  GuardSpec guard{"veltrano", "198.51.100.9", {"10.64.0.1"}, true};
  ASSERT_TRUE(net->addGuard(guard));
  net->applyTuning("veltrano");
  net->removeTuning();
  net->removeGuard();
  EXPECT_EQ(f.scripts, (std::vector<std::string>{guardScript(guard), mssClampScript("veltrano"), tableRemoveScript(kTuningTable),
                                                 tableRemoveScript(kGuardTable)}));
  // No nft- rule file is left in the state directory once nft has run.
  for (const auto& entry : fs::directory_iterator(f.dir.path() / "state")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("nft-")) << "rule files are removed";
  }
  // A name with a quote fails validation, and the error text quotes the name.
  EXPECT_EQ(net->addGuard({"bad\"name", "", {}, true}).error().text(), "invalid tunnel device name: bad\"name");
}

}  // namespace
}  // namespace veltrano::network
