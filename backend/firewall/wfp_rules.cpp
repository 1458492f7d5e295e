// The kill switch on Windows: filters in a sublayer of our own in the Windows Filtering Platform.
// Windows Firewall's own rules cannot express it: there a block rule beats every allow rule, so a
// block would hold back the tunnel and its server too, and a dropped connection could never come
// back. Within one sublayer the filter of the highest weight decides, so each layer gets one
// block-all filter at the lowest weight and a permit above it for each thing the block admits:
// loopback, the VPN interfaces, the tunnels' own transports (address, port and protocol), DHCP (so
// a long block does not lose the lease) and IPv6 neighbour discovery (without which no IPv6 server
// on or behind the local link can be reached). Our blocks are final for the sublayers below ours,
// so no allow rule of Windows Firewall lets traffic past them.
//
// The connect layers hold what this machine sends, the receive-accept layers what it accepts;
// forwarded traffic (connection sharing, virtual switches) passes neither.
//
// The filters are persistent, so a block outlives a killed client and a reboot (fail closed). Each
// change is one transaction that leaves the sublayer holding exactly the new set, so a block left
// by a killed process is replaced, never doubled, and a wider set replaces a narrower one with no
// moment in which nothing blocks.
#include <algorithm>

#include "core/text_log.h"
#include "firewall/rule_backend.h"

namespace veltrano::firewall {

// Consulted before every other sublayer.
const platform::wfp::Sublayer kKillSwitchSublayer{
    {0x04b96812, 0x071d, 0x4ac1, {0x91, 0xd0, 0x23, 0x6f, 0xbf, 0x8e, 0xe5, 0x07}}, "Veltrano kill switch", 0xffff};

namespace {

namespace wfp = platform::wfp;
using wfp::Field;
using wfp::kTCP;
using wfp::kUDP;
using wfp::matching;

struct LayerRow {
  wfp::Layer layer;
  bool ipv6;
  const char* name;
  uint64_t dhcpLocalPort, dhcpRemotePort;  // the client's port and the server's
};

const LayerRow kLayers[] = {
    {wfp::Layer::connectV4, false, "outbound IPv4", 68, 67},
    {wfp::Layer::receiveAcceptV4, false, "inbound IPv4", 68, 67},
    {wfp::Layer::connectV6, true, "outbound IPv6", 546, 547},
    {wfp::Layer::receiveAcceptV6, true, "inbound IPv6", 546, 547},
};

struct Interface {
  std::string alias;
  uint64_t luid;
};

std::vector<wfp::Filter> filterSet(const std::vector<Transport>& transports, const std::vector<Interface>& interfaces) {
  std::vector<wfp::Filter> out;
  for (const auto& row : kLayers) {
    auto permit = [&](const std::string& what, std::vector<wfp::Condition> conditions) {
      out.push_back({fmt::format("Veltrano kill switch: permit {} ({})", what, row.name), row.layer, wfp::kPermitWeight,
                     wfp::Action::permit, std::move(conditions)});
    };
    out.push_back({fmt::format("Veltrano kill switch: block all ({})", row.name), row.layer, wfp::kBlockWeight,
                   wfp::Action::block, {}});
    permit("loopback", {wfp::matchingLoopback()});
    for (const auto& i : interfaces) permit("VPN interface " + i.alias, {matching(Field::localInterface, i.luid)});
    for (const auto& t : transports) {
      if (isIPv6(t.address) != row.ipv6) continue;
      std::vector<wfp::Condition> c{wfp::matchingAddress(t.address)};
      for (Protocol p : t.protocols) c.push_back(matching(Field::protocol, p == Protocol::tcp ? kTCP : kUDP));
      c.push_back(matching(Field::remotePort, static_cast<uint64_t>(t.port)));
      permit(fmt::format("server {} port {}", t.address, t.port), std::move(c));
    }
    permit("DHCP", {matching(Field::protocol, kUDP), matching(Field::localPort, row.dhcpLocalPort),
                    matching(Field::remotePort, row.dhcpRemotePort)});
    if (row.ipv6) permit("neighbour discovery", wfp::neighbourDiscovery());
  }
  return out;
}

class WfpRules final : public RuleBackend {
 public:
  explicit WfpRules(std::shared_ptr<wfp::Engine> engine) : engine_(std::move(engine)) {}

  core::Status add(const BlockRules& rules) override {
    if (auto done = wfp::replaceFilters(*engine_, kKillSwitchSublayer, filterSet(rules.transports, interfaces(rules)));
        !done) {
      return core::failWrap("failed to put the kill switch filters in place", done.error());
    }
    return {};
  }

  core::Status widen(const BlockRules&, const BlockRules& widened) override {
    if (auto done = wfp::replaceFilters(*engine_, kKillSwitchSublayer, filterSet(widened.transports, interfaces(widened)));
        !done) {
      return core::failWrap("failed to widen the kill switch filters", done.error());
    }
    return {};
  }

  void remove(const BlockRules&) override {
    if (auto done = wfp::removeSublayer(*engine_, kKillSwitchSublayer.key); !done) {
      core::textLogf("Kill switch: failed to remove the filters: {}", done.error());
    }
  }

  bool present() override {
    auto found = engine_->hasSublayer(kKillSwitchSublayer.key);
    if (!found) core::textLogf("Kill switch: cannot look for filters of an earlier run: {}", found.error());
    return found && *found;
  }

 private:
  // The VPN interfaces that exist now. One the system does not know (its adapter is gone after a
  // drop, or not made yet) gets no permit; a later widening looks again.
  std::vector<Interface> interfaces(const BlockRules& rules) {
    std::vector<Interface> out;
    for (const auto& alias : rules.vpnInterfaces) {
      if (alias.empty() || std::ranges::any_of(out, [&](const Interface& i) { return i.alias == alias; })) continue;
      auto luid = engine_->interfaceLuid(alias);
      if (luid) {
        out.push_back({alias, *luid});
      } else {
        core::textLogf("Kill switch: no filter for VPN interface {}: {}", alias, luid.error());
      }
    }
    return out;
  }

  std::shared_ptr<wfp::Engine> engine_;
};

}  // namespace

std::unique_ptr<RuleBackend> wfpRules(std::shared_ptr<platform::wfp::Engine> engine) {
  return std::make_unique<WfpRules>(std::move(engine));
}

#if defined(_WIN32)
std::unique_ptr<RuleBackend> systemRules() { return wfpRules(platform::wfp::systemEngine()); }
#endif

}  // namespace veltrano::firewall
