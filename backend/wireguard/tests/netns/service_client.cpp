// The client side of the namespace tests and of the connect-time benchmark: drives VPNService in
// the client namespace against a beacon and checks what it leaves on the system.
//   service_client service PARAMS_JSON PEER_TUNNEL_IP   connect, traffic, counters, disconnect
//   service_client connect-time PARAMS_JSON N           N connects; prints each time to "connected"
//   service_client no-handshake PARAMS_JSON TUNNEL_IP   a server that never answers: the connect
//                                                       fails in time and leaves nothing behind

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "connection/event_emitter.h"
#include "core/process_log.h"
#include "platform/command_executor.h"
#include "wireguard/vpn_service.h"

namespace {

using namespace veltrano;
using Clock = std::chrono::steady_clock;

// Records status changes and failure texts under a mutex, because the service emits from its own
// threads while main reads. The time of the most recent "connected" status is kept for the
// connect-time mode.
class Events : public connection::EventEmitter {
 public:
  void emit(const std::string& name, const nlohmann::json& args) override {
    std::lock_guard lock(mu_);
    if (name == connection::kVPNStatusDidChange) {
      statuses_.push_back(args.at(0).get<std::string>());
      if (statuses_.back() == "connected") connectedAt_ = Clock::now();
    }
    // The first argument of each event is the status word or the failure text.
    if (name == connection::kVPNDidFail) failures_.push_back(args.at(0).get<std::string>());
  }
  // Returns copies, so callers can compare them without holding the lock.
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  Clock::time_point connectedAt() {
    std::lock_guard lock(mu_);
    return connectedAt_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> statuses_;
  std::vector<std::string> failures_;
  Clock::time_point connectedAt_{};
};

// The count of failed checks in this process. service and noHandshake return 1 when it is
// non-zero.
int failures = 0;

// Prints one ok or FAIL line per check and carries on, so a single run reports every broken
// expectation.
void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

platform::CommandOutput run(const std::vector<std::string>& args) {
  return platform::systemCommandExecutor()->run(core::Context::background(), args);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  // Joins with commas and no trailing one: {"a","b"} gives "a,b".
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A missing or malformed file makes nlohmann::json::parse throw, which ends the program.
nlohmann::json readParams(const char* path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Nothing of the tunnel is left: no device, no route of ours, no nftables table of ours.
void checkNothingLeft() {
  // ip link show fails once the device is gone, so an error here is the passing outcome.
  check(run({"ip", "link", "show", "dev", "veltrano"}).error.has_value(), "no tunnel device");
  for (const char* family : {"-4", "-6"}) {
    // Lists routes tagged with protocol 86 in every table. Any output means a route was left
    // behind.
    auto routes = run({"ip", family, "route", "show", "table", "all", "proto", "86"});
    check(!routes.error && routes.output.empty(), std::string("no route of ours (") + family + ")");
    auto rules = run({"ip", family, "rule", "show"});
    // A rule that leads to table 30324, or a suppress_prefixlength 0 rule, counts as left over.
    check(!rules.error && rules.output.find("lookup 30324") == std::string::npos &&
              rules.output.find("suppress_prefixlength 0") == std::string::npos,
          std::string("no routing rule of ours (") + family + ")");
  }
  // nft list table fails when the table does not exist.
  check(run({"nft", "list", "table", "inet", "veltrano_tunnel"}).error.has_value(), "no nftables table of ours");
}

int service(const char* paramsPath, const std::string& peer) {
  auto events = std::make_shared<Events>();
  wireguard::VPNService vpn(events);
  auto connected = vpn.Connect(readParams(paramsPath));
  check(connected && *connected == "connected", "Connect: " + (connected ? *connected : connected.error().text()));
  // Read right after Connect returns: exactly "connecting" then "connected", and nothing else.
  check(events->statuses() == std::vector<std::string>{"connecting", "connected"}, "events: " + joined(events->statuses()));
  check(!vpn.GetConnectDate().empty(), "connect date: " + vpn.GetConnectDate());
  // Counters are taken before any traffic, so the later check measures only what ping and iperf3
  // moved.
  auto before = vpn.GetDataCounts();

  check(!run({"ping", "-c", "3", "-i", "0.2", "-W", "3", peer}).error, "ping through the tunnel");
  auto tcp = run({"iperf3", "-c", peer, "-t", "1", "-J"});
  check(!tcp.error, "TCP transfer through the tunnel");
  auto routes = run({"ip", "route", "show", "table", "30324", "proto", "86"}).output;
  check(routes.find("0.0.0.0/1 dev veltrano") != std::string::npos && routes.find("128.0.0.0/1 dev veltrano") != std::string::npos,
        "default route split into halves on the tunnel, in the tunnel's table");
  // Packets without fwmark 0x7674 are sent to table 30324.
  check(run({"ip", "rule", "show"}).output.find("not from all fwmark 0x7674 lookup 30324") != std::string::npos,
        "the tunnel's unmarked traffic led to its table");
  check(run({"ip", "route", "show", "proto", "86"}).output.empty(), "no host route pinned in the main table");
  check(!run({"nft", "list", "table", "inet", "veltrano_tunnel"}).error, "MSS clamp table present");

  auto after = vpn.GetDataCounts();
  // Each direction must grow by more than 100000 bytes over the earlier counts.
  check(after["received"].get<uint64_t>() > before["received"].get<uint64_t>() + 100000 &&
            after["sent"].get<uint64_t>() > before["sent"].get<uint64_t>() + 100000,
        "data counts rise: " + after.dump());

  check(vpn.Disconnect() == "disconnected", "Disconnect");
  check(events->statuses() == std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"},
        "events: " + joined(events->statuses()));
  // The service closes before the leftover check, so the check sees the system after a full
  // shutdown.
  vpn.Close();
  checkNothingLeft();
  return failures == 0 ? 0 : 1;
}

// The server's key in the parameters is not the server's: no handshake ever completes.
int noHandshake(const char* paramsPath, const std::string& tunnelIP) {
  auto events = std::make_shared<Events>();
  wireguard::VPNService vpn(events);
  auto start = Clock::now();
  auto connected = vpn.Connect(readParams(paramsPath));
  // Measured from before Connect to its return, in seconds as a double.
  std::chrono::duration<double> took = Clock::now() - start;
  check(!connected && connected.error().text() == "no handshake with the server",
        "Connect fails: " + (connected ? *connected : connected.error().text()));
  check(took < wireguard::process::kTunnelStartLimit, "within the start limit: " + std::to_string(took.count()) + " s");
  // No "connected" ever appears: "connecting" goes straight to "disconnected".
  check(events->statuses() == std::vector<std::string>{"connecting", "disconnected"}, "events: " + joined(events->statuses()));
  check(events->failures().size() == 1, "one failure reported: " + joined(events->failures()));
  checkNothingLeft();
  auto addresses = run({"ip", "-4", "-o", "addr", "show"}).output;
  check(addresses.find(tunnelIP + "/") == std::string::npos, "no tunnel address left");
  vpn.Close();
  return failures == 0 ? 0 : 1;
}

// Each round builds a fresh emitter and service. The printed time runs from before Connect to the
// arrival of the "connected" event, not to Connect's return. The first failed round ends the run
// with 1.
int connectTime(const char* paramsPath, int rounds) {
  auto params = readParams(paramsPath);
  for (int i = 0; i < rounds; ++i) {
    auto events = std::make_shared<Events>();
    wireguard::VPNService vpn(events);
    auto start = Clock::now();
    auto connected = vpn.Connect(params);
    if (!connected) {
      std::cerr << "connect failed: " << connected.error().text() << "\n";
      return 1;
    }
    std::chrono::duration<double> took = events->connectedAt() - start;
    std::cout << took.count() << std::endl;
    vpn.Disconnect();
    vpn.Close();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // At warn level the service's info logs stay out of the printed results.
  core::plog::setLevel(core::plog::Level::warn);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "service" && argc == 4) return service(argv[2], argv[3]);
  // atoi gives 0 for a non-number, so no rounds run and the program exits 0.
  if (mode == "connect-time" && argc == 4) return connectTime(argv[2], std::atoi(argv[3]));
  if (mode == "no-handshake" && argc == 4) return noHandshake(argv[2], argv[3]);
  std::cerr << "usage: service_client service PARAMS_JSON PEER_TUNNEL_IP | connect-time PARAMS_JSON N | "
               "no-handshake PARAMS_JSON TUNNEL_IP\n";
  // Exit status 2 marks a usage error, apart from the 1 of failed checks.
  return 2;
}
