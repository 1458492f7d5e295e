// The kill switch on Linux: one nftables table whose input, output and forward chains drop
// everything but loopback, the VPN interfaces, the tunnels' own transports (address, port and
// protocol), DHCP (so a long block does not lose the lease) and IPv6 neighbour discovery (without
// which no IPv6 server on or behind the local link can be reached). A drop in any base chain is
// final in nftables, so other tables cannot let traffic past it; the forward chain keeps traffic
// routed through this machine (virtual machines, containers) from leaving in the clear.
//
// Each change is one `nft -f` transaction: the table is declared, deleted and made again in the
// same script, so a table left by a killed process is replaced, never doubled, and a wider rule
// set replaces a narrower one with no moment in which nothing blocks.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/text_log.h"
#include "firewall/rule_backend.h"

namespace veltrano::firewall {

namespace {

constexpr std::string_view kTable = "inet veltrano_killswitch";

// A name the kernel could give an interface, safe inside a quoted nft string.
bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '/' && c != '"' && c != '\\';
  });
}

std::string protocolMatch(const std::vector<Protocol>& protocols) {
  if (protocols.size() == 1) return protocolName(protocols[0]);
  std::string out;
  for (Protocol p : protocols) out += (out.empty() ? "" : ", ") + std::string(protocolName(p));
  return "{ " + out + " }";
}

// One direction of a chain: "iifname"/"saddr"/"sport" for what comes in, the "o"/"d" forms for
// what goes out.
struct Direction {
  std::string_view name, hook, ifKey, addrKey, portKey;
  std::string_view dhcp4, dhcp6;  // the DHCP exchange as seen in this direction
};

const Direction kInput{"input", "input", "iifname", "saddr", "sport", "udp sport 67 udp dport 68",
                       "udp sport 547 udp dport 546"};
const Direction kOutput{"output", "output", "oifname", "daddr", "dport", "udp sport 68 udp dport 67",
                        "udp sport 546 udp dport 547"};

std::string hostChain(const Direction& d, const std::vector<Transport>& transports,
                      const std::vector<std::string>& interfaces) {
  std::string c = fmt::format("\tchain {} {{\n\t\ttype filter hook {} priority filter; policy drop;\n", d.name, d.hook);
  c += fmt::format("\t\t{} \"lo\" accept\n", d.ifKey);
  for (const auto& name : interfaces) c += fmt::format("\t\t{} \"{}\" accept\n", d.ifKey, name);
  for (const auto& t : transports) {
    c += fmt::format("\t\t{} {} {} meta l4proto {} th {} {} accept\n", isIPv6(t.address) ? "ip6" : "ip", d.addrKey,
                     t.address, protocolMatch(t.protocols), d.portKey, t.port);
  }
  c += fmt::format("\t\tmeta nfproto ipv4 {} accept\n", d.dhcp4);
  c += fmt::format("\t\tmeta nfproto ipv6 {} accept\n", d.dhcp6);
  c += "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  c += "\t}\n";
  return c;
}

// Forwarded traffic passes only into and out of the VPN interfaces.
std::string forwardChain(const std::vector<std::string>& interfaces) {
  std::string c = "\tchain forward {\n\t\ttype filter hook forward priority filter; policy drop;\n";
  for (const auto& name : interfaces) c += fmt::format("\t\tiifname \"{}\" accept\n\t\toifname \"{}\" accept\n", name, name);
  c += "\t}\n";
  return c;
}

// The transports have been checked by the kill switch; an interface name that could not be one
// is left out (and logged), so no text reaches the script unchecked.
std::string tableScript(const BlockRules& rules) {
  std::vector<std::string> interfaces;
  for (const auto& name : rules.vpnInterfaces) {
    if (name.empty() || std::ranges::find(interfaces, name) != interfaces.end()) continue;
    if (validInterfaceName(name)) {
      interfaces.push_back(name);
    } else {
      core::textLogf("Kill switch: VPN interface name is not a valid interface name, no rule made for it: {}", name);
    }
  }
  return fmt::format("table {0}\ndelete table {0}\ntable {0} {{\n{1}{2}{3}}}\n", kTable,
                     hostChain(kInput, rules.transports, interfaces), forwardChain(interfaces),
                     hostChain(kOutput, rules.transports, interfaces));
}

class NftRules final : public RuleBackend {
 public:
  explicit NftRules(std::shared_ptr<platform::CommandExecutor> executor) : executor_(std::move(executor)) {}

  core::Status add(const BlockRules& rules) override {
    platform::CommandOutput out = apply(tableScript(rules));
    if (out.error) return core::failf("failed to create kill switch table: {}, output: {}", *out.error, out.output);
    return {};
  }

  core::Status widen(const BlockRules&, const BlockRules& widened) override {
    platform::CommandOutput out = apply(tableScript(widened));
    if (out.error) return core::failf("failed to widen kill switch table: {}, output: {}", *out.error, out.output);
    return {};
  }

  void remove(const BlockRules&) override {
    // Declaring the table first makes the delete succeed whether or not it exists.
    apply(fmt::format("table {0}\ndelete table {0}\n", kTable));
  }

  bool present() override {
    return !executor_->run(core::Context::background(), {"nft", "list", "table", std::string(kTable)}).error;
  }

 private:
  // Runs `script` as one transaction.
  platform::CommandOutput apply(const std::string& script) {
    // A root run writes the rules where only root can: in a temporary directory from TMPDIR the
    // invoking user could swap the file before nft reads it.
    std::filesystem::path dir = ::geteuid() == 0 ? std::filesystem::path("/run") : std::filesystem::temp_directory_path();
    std::string path = (dir / "veltrano-killswitch-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) return {"", core::Error::format("cannot write the rule file: {}", core::errnoText(errno))};
    bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    int err = errno;
    close(fd);
    platform::CommandOutput out;
    if (written) {
      out = executor_->run(core::Context::background(), {"nft", "-f", path});
    } else {
      out = {"", core::Error::format("cannot write the rule file: {}", core::errnoText(err))};
    }
    unlink(path.c_str());
    return out;
  }

  std::shared_ptr<platform::CommandExecutor> executor_;
};

}  // namespace

std::unique_ptr<RuleBackend> nftRules(std::shared_ptr<platform::CommandExecutor> executor) {
  return std::make_unique<NftRules>(std::move(executor));
}

std::unique_ptr<RuleBackend> systemRules() { return nftRules(platform::systemCommandExecutor()); }

}  // namespace veltrano::firewall
