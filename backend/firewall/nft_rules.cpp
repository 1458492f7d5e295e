// The kill switch on Linux: one nftables table whose input and output chains drop everything but
// loopback, the allowed server addresses, the VPN interface and IPv6 neighbour discovery (without
// which no IPv6 server on or behind the local link can be reached). A drop in any base chain is
// final in nftables, so other tables cannot let traffic past it.
//
// Each change is one `nft -f` transaction; the add first deletes a table of the same name, so a
// table left by a killed process is replaced, never doubled.
#include <arpa/inet.h>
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

// A literal address in its canonical text, or empty with the family 0.
std::pair<int, std::string> parseAddress(const std::string& text) {
  for (int family : {AF_INET, AF_INET6}) {
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    if (inet_pton(family, text.c_str(), bytes) == 1 && inet_ntop(family, bytes, canonical, sizeof canonical)) {
      return {family, canonical};
    }
  }
  return {0, ""};
}

// A name the kernel could give an interface, safe inside a quoted nft string.
bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::ranges::all_of(name, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '/' && c != '"' && c != '\\';
  });
}

std::string addressSet(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a;
  return "{ " + out + " }";
}

// The rule set for the allowed addresses and interface; entries that are not literal addresses or
// interface names are left out (and logged), so no text can reach the script unchecked.
std::string tableScript(const std::vector<std::string>& allowedIPs, const std::string& vpnInterface) {
  std::vector<std::string> v4, v6;
  for (const auto& ip : allowedIPs) {
    if (ip.empty()) continue;
    auto [family, canonical] = parseAddress(ip);
    if (family == 0) {
      core::textLogf("Kill switch: allowed address is not an IP address, no rule made for it: {}", ip);
      continue;
    }
    (family == AF_INET ? v4 : v6).push_back(canonical);
  }
  std::string iface;
  if (!vpnInterface.empty()) {
    if (validInterfaceName(vpnInterface)) {
      iface = vpnInterface;
    } else {
      core::textLogf("Kill switch: VPN interface name is not a valid interface name, no rule made for it: {}",
                     vpnInterface);
    }
  }
  auto chain = [&](std::string_view name, std::string_view hook, std::string_view ifKey, std::string_view addrKey) {
    std::string c = fmt::format("\tchain {} {{\n\t\ttype filter hook {} priority filter; policy drop;\n", name, hook);
    c += fmt::format("\t\t{} \"lo\" accept\n", ifKey);
    if (!iface.empty()) c += fmt::format("\t\t{} \"{}\" accept\n", ifKey, iface);
    if (!v4.empty()) c += fmt::format("\t\tip {} {} accept\n", addrKey, addressSet(v4));
    if (!v6.empty()) c += fmt::format("\t\tip6 {} {} accept\n", addrKey, addressSet(v6));
    c += "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    c += "\t}\n";
    return c;
  };
  return fmt::format("table {0}\ndelete table {0}\ntable {0} {{\n{1}{2}}}\n", kTable,
                     chain("input", "input", "iifname", "saddr"), chain("output", "output", "oifname", "daddr"));
}

class NftRules final : public RuleBackend {
 public:
  explicit NftRules(std::shared_ptr<platform::CommandExecutor> executor) : executor_(std::move(executor)) {}

  core::Status add(const std::vector<std::string>& allowedIPs, const std::string& vpnInterface) override {
    platform::CommandOutput out = apply(tableScript(allowedIPs, vpnInterface));
    if (out.error) return core::failf("failed to create kill switch table: {}, output: {}", *out.error, out.output);
    return {};
  }

  void remove(const std::vector<std::string>&) override {
    // Declaring the table first makes the delete succeed whether or not it exists.
    apply(fmt::format("table {0}\ndelete table {0}\n", kTable));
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
