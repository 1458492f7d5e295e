/*
 * Makes and undoes the tunnel's routing rules, routes, nft tables and DNS on Linux through the
 * change, read and cleanup runners. Each method that makes a change first calls claim(), which
 * takes the namespace lock; the first claim in the process clears a dead client's leftovers. The
 * DNS method is chosen at setDNS time and kept under a mutex, so revertDNS undoes it the same way
 * and at most once. nft scripts go through a private temporary file and run with nft -f. The
 * remove methods return nothing and only log; routes, rules and resolvectl replies that say "not
 * there" are passed over quietly.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/process_log.h"
#include "network/dns_method.h"
#include "network/instance_lock.h"
#include "network/resolv_conf.h"
#include "network/system_network.h"

namespace veltrano::network {

namespace plog = core::plog;
namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives an empty string, which makes no mount point and no stub.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output is added to the error only when there is some; error "E" with output "O" becomes "E,
// output: O".
core::Status asStatus(const platform::CommandOutput& ran) {
  if (!ran.error) return {};
  if (ran.output.empty()) return core::fail(*ran.error);
  return core::failf("{}, output: {}", *ran.error, ran.output);
}

class LinuxNetwork final : public SystemNetwork {
 public:
  LinuxNetwork(Commands commands, LinuxNetworkOptions options) : commands_(std::move(commands)), options_(std::move(options)) {}

  // Leftovers are removed only on the first claim in the process, so later calls do nothing.
  void removeLeftovers() override { claim(); }

  core::Result<Gateway> getDefaultGateway(bool ipv6) override {
    auto ran = commands_.read(defaultRouteShowArgs(ipv6));
    if (ran.error) return core::failWrap("failed to execute ip route show", *ran.error);
    return parseDefaultGateway(ran.output);
  }

  // No host route: the tunnel's own sockets are marked, and the rules send marked traffic by the
  // main table, whichever way out it has now (routes.h).
  core::Status addServerRoute(const std::string& server, const Gateway&) override {
    claim();
    removeTunnelRules();  // never doubled, whatever an earlier connection left
    // An IPv6 rule is recognised by args[1] being "-6". Any other failure returns at once.
    for (const auto& args : tunnelRuleAddArgs()) {
      auto ran = commands_.change(args);
      // A kernel without IPv6 has no IPv6 to lead anywhere.
      if (ran.error && !(args[1] == "-6" && saysNoIPv6(ran))) return core::failWrap("failed to add a routing rule", asStatus(ran).error());
    }
    plog::debug("Routing rules added: the tunnel's own traffic leaves by the main table", {{"server", server}});
    return {};
  }

  void removeServerRoute(const std::string& server) override {
    // The tunnel rules are not kept per server, so every one of them is deleted whichever server
    // is named.
    if (server.empty()) return;
    removeTunnelRules();
  }

  core::Status addRoute(const std::string& device, const RouteEntry& route) override {
    claim();
    for (const auto& args : routeAddArgs(device, route)) {
      if (auto ok = asStatus(commands_.change(args)); !ok) return ok;
    }
    return {};
  }

  void removeRoute(const std::string& device, const RouteEntry& route) override {
    for (const auto& args : routeDeleteArgs(device, route)) {
      auto ran = commands_.cleanup(args);
      // A route that is already gone is not logged.
      if (!ran.error) {
        plog::debug(fmt::format("Removed route: {}", args[4]));
      } else if (!saysNotThere(ran)) {
        plog::debug(fmt::format("Warning: failed to remove route {}: {}", args[4], *ran.error));
      }
    }
  }

  core::Status setDNS(const std::string& device, const std::vector<std::string>& servers) override {
    claim();
    // The facts are read again on each call, so a change in the resolver setup between connections
    // is followed.
    DnsMethod method = chooseDnsMethod(dnsFacts());
    {
      // The method is stored before it is applied, so even a failed apply is reverted the same
      // way.
      std::lock_guard lock(mu_);
      dnsMethod_ = method;
    }
    switch (method) {
      case DnsMethod::resolved: return setResolved(device, servers);
      case DnsMethod::file:
      case DnsMethod::fileInPlace:
        if (auto ok = writeTunnelResolvConf(options_.resolvConf, servers, method == DnsMethod::fileInPlace); !ok) {
          return core::failWrap("failed to write the resolver file", ok.error());
        }
        plog::info("DNS servers written to the resolver file", {{"file", options_.resolvConf.string()}});
        return {};
      case DnsMethod::none: break;
    }
    return core::fail("the tunnel is not in the system's network namespace and this namespace has no resolver "
                      "file of its own; DNS left unchanged");
  }

  void revertDNS(const std::string& device) override {
    std::optional<DnsMethod> method;
    {
      std::lock_guard lock(mu_);
      // The swap takes the method and clears it in one step under the lock, so a second revertDNS
      // finds nothing to do.
      method.swap(dnsMethod_);
    }
    // With no method stored, or with none, nothing is reverted.
    if (method == DnsMethod::resolved) {
      auto ran = commands_.cleanup({"resolvectl", "revert", device});
      if (ran.error && !saysNotThere(ran)) plog::warn("DNS settings of the tunnel link not reverted", {{"error", *ran.error}});
    } else if (method == DnsMethod::file || method == DnsMethod::fileInPlace) {
      if (auto ok = restoreResolvConf(options_.resolvConf, method == DnsMethod::fileInPlace); !ok) {
        plog::error("Resolver file not restored", {{"error", ok.error()}});
      }
    }
  }

  core::Status addGuard(const GuardSpec& guard) override {
    claim();
    // The name is checked before it goes into the nft script text.
    if (!validInterfaceName(guard.device)) return core::failf("invalid tunnel device name: {}", guard.device);
    return applyScript(guardScript(guard), commands_.change);
  }

  void removeGuard() override {
    if (auto ok = applyScript(tableRemoveScript(kGuardTable), commands_.cleanup); !ok) {
      plog::error("Connected guard not removed", {{"error", ok.error()}});
    }
  }

  void applyTuning(const std::string& device) override {
    claim();
    // An invalid name skips tuning without a log entry.
    if (!validInterfaceName(device)) return;
    if (auto ok = applyScript(mssClampScript(device), commands_.change); !ok) {
      plog::debug("MSS clamping setup failed (non-critical)", {{"error", ok.error()}});
      return;
    }
    plog::info("TCP MSS clamping configured", {{"interface", device}});
  }

  void removeTuning() override {
    if (auto ok = applyScript(tableRemoveScript(kTuningTable), commands_.cleanup); !ok) {
      plog::debug("MSS clamping removal failed", {{"error", ok.error()}});
    }
  }

 private:
  // Takes this namespace's lock before the first change; the first take removes a dead client's leftovers.
  void claim() {
    // A held or unavailable lock only logs a warning; the change that called claim still goes
    // ahead.
    switch (claimInstanceLock(namespaceLockFile(options_.stateDir))) {
      case Claim::first: removeDeadClientChanges(); break;
      case Claim::alreadyOurs: break;
      case Claim::heldByOther:
        plog::warn("Another running Veltrano client owns this network's changes; its routes, guard and DNS are left alone");
        break;
      case Claim::unavailable:
        plog::warn("Cannot take the network lock; changes of an earlier run are left alone",
                   {{"dir", options_.stateDir.string()}});
        break;
    }
  }

  void removeTunnelRules() {
    for (const auto& args : tunnelRuleDeleteArgs()) {
      auto ran = commands_.cleanup(args);
      if (ran.error && !saysNotThere(ran) && !saysNoIPv6(ran)) {
        plog::warn("Could not remove a routing rule", {{"rule", platform::joinArgs(args)}, {"error", *ran.error}});
      }
    }
  }

  void removeDeadClientChanges() {
    // The order is rules, route tables, the guard and tuning nft tables, and then the resolver
    // file.
    removeTunnelRules();
    for (const auto& args : routeFlushArgs()) {
      auto ran = commands_.cleanup(args);
      if (ran.error && !saysNotThere(ran) && !saysNoIPv6(ran)) plog::warn("Could not remove leftover routes", {{"error", *ran.error}});
    }
    for (const char* table : {kGuardTable, kTuningTable}) {
      if (auto ok = applyScript(tableRemoveScript(table), commands_.cleanup); !ok) {
        plog::warn("Could not remove a leftover table", {{"table", table}, {"error", ok.error()}});
      }
    }
    // A bind-mounted resolver file is restored in place because it cannot be renamed over.
    // restoreResolvConf's true result is logged as an earlier run's file put back.
    bool inPlace = isMountPoint(readAll(options_.mountInfo), options_.resolvConf.string());
    auto restored = restoreResolvConf(options_.resolvConf, inPlace);
    if (!restored) {
      plog::error("Resolver file of an earlier run not restored", {{"error", restored.error()}});
    } else if (*restored) {
      plog::info("Resolver file of an earlier run restored", {{"file", options_.resolvConf.string()}});
    }
  }

  DnsFacts dnsFacts() const {
    DnsFacts facts;
    // Each fact is read fresh. The error_code overloads make a missing path read as false instead
    // of throwing.
    facts.initialNamespace = options_.inInitialNamespace();
    facts.resolvConfMounted = isMountPoint(readAll(options_.mountInfo), options_.resolvConf.string());
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(options_.resolvConf, ec))) {
      facts.resolvConfLink = fs::read_symlink(options_.resolvConf, ec).string();
    }
    facts.resolvedRunning = fs::is_directory(options_.resolvedDir, ec);
    facts.resolvConfNamesStub = readAll(options_.resolvConf).find("nameserver 127.0.0.53") != std::string::npos;
    return facts;
  }

  core::Status setResolved(const std::string& device, const std::vector<std::string>& servers) {
    Args args = {"resolvectl", "dns", device};
    args.insert(args.end(), servers.begin(), servers.end());
    if (auto ok = asStatus(commands_.change(args)); !ok) return core::failWrap("systemd-resolved did not take the servers", ok.error());
    if (auto ok = asStatus(commands_.change({"resolvectl", "domain", device, "~."})); !ok) {
      return core::failWrap("failed to route DNS queries to the tunnel", ok.error());
    }
    return {};
  }

  // Runs `script` as one nft transaction from a root-only file: a file in a directory the
  // invoking user can write could be swapped before nft reads it.
  core::Status applyScript(const std::string& script, const RunCommand& run) {
    std::error_code ec;
    // A failure to make the directory is not checked here; mkstemp then fails and reports it.
    fs::create_directories(options_.stateDir, ec);
    std::string path = (options_.stateDir / "nft-XXXXXX").string();
    // mkstemp fills in the X's and creates a new file readable only by its owner.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return core::failf("cannot write the rule file: {}", core::errnoText(errno));
    bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    // errno is saved before close can overwrite it.
    int err = errno;
    ::close(fd);
    // The file is unlinked whether nft ran or not.
    core::Status result = written ? asStatus(run({"nft", "-f", path}))
                                  : core::failf("cannot write the rule file: {}", core::errnoText(err));
    ::unlink(path.c_str());
    return result;
  }

  const Commands commands_;
  const LinuxNetworkOptions options_;
  // mu_ guards only dnsMethod_, which setDNS and revertDNS may reach from different threads.
  std::mutex mu_;
  // dnsMethod_ is empty when there is nothing to revert.
  std::optional<DnsMethod> dnsMethod_;
};

}  // namespace

std::unique_ptr<SystemNetwork> linuxNetwork(Commands commands, LinuxNetworkOptions options) {
  return std::make_unique<LinuxNetwork>(std::move(commands), std::move(options));
}

}  // namespace veltrano::network
