// The connection flow of both protocols: parameters stored by Initialize, read back by Connect and
// given to the protocol's service, with the sleep detector and the kill switch wired around it.
#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "api_hosts.h"
#include "app.h"
#include "core/clock_text.h"
#include "core/json_value.h"
#include "core/process_log.h"
#include "storage/storage.h"

namespace veltrano::app {

namespace plog = core::plog;
using nlohmann::json;

namespace {

// These names are the values stored under activeProtocol and compared in activeFlow; kWireGuard is
// also the default when nothing is stored.
constexpr const char* kWireGuard = "wireguard";
constexpr const char* kShadowsocks = "shadowsocks";

// Only the top-level keys are collected, so the logs show which parameters arrived without their
// values.
std::vector<std::string> keysOf(const json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

}  // namespace

// What differs between the two protocols' flows: names, texts and the transport protocols the
// tunnel uses to its server.
struct ProtocolFlow {
  // Written to the active protocol and to storage by connect.
  const char* protocol;
  // Transport protocols the kill switch rule admits for the server: UDP only for WireGuard, TCP
  // and UDP for Shadowsocks.
  std::vector<firewall::Protocol> transport;
  const char* initialize;  // the bound methods' names begin their log texts
  const char* connect;
  const char* disconnect;
  const char* startingTunnel;
  const char* sleepEnabled;
  const char* killSwitchConfigured;
  const char* disconnectFailed;
  const char* disconnected;
  const char* sleepDisconnectFailed;
  const char* sleepDisconnected;
  // Used as the connect error when the protocol's service does not exist yet.
  const char* serviceStarting;
};

namespace {

// Flows are told apart by address: serviceFor and initialize compare against &kShadowsocksFlow, so
// any flow other than kShadowsocksFlow is treated as WireGuard.
const ProtocolFlow kWireGuardFlow{
    kWireGuard,
    {firewall::Protocol::udp},
    "InitializeWireGuard",
    "ConnectVPN",
    "DisconnectVPN",
    "ConnectVPN: Starting tunnel connection",
    "Sleep detector enabled for WireGuard connection",
    "Kill switch configured with VPN server IP",
    "Failed to disconnect VPN",
    "✅ VPN disconnected successfully",
    "Failed to disconnect VPN on sleep",
    "✅ VPN disconnected due to system sleep",
    "VPN service is still starting",
};

const ProtocolFlow kShadowsocksFlow{
    kShadowsocks,
    {firewall::Protocol::tcp, firewall::Protocol::udp},
    "InitializeShadowsocks",
    "ConnectShadowsocks",
    "DisconnectShadowsocks",
    "ConnectShadowsocks: Starting tun2socks tunnel connection",
    "Sleep detector enabled for Shadowsocks connection",
    "Kill switch configured with Shadowsocks server IP",
    "Failed to disconnect Shadowsocks",
    "✅ Shadowsocks disconnected successfully",
    "Failed to disconnect Shadowsocks on sleep",
    "✅ Shadowsocks disconnected due to system sleep",
    "Shadowsocks service is still starting",
};

}  // namespace

// The pointer may be empty while the service does not exist yet; every caller checks it.
std::shared_ptr<ConnectionService> App::serviceFor(const ProtocolFlow& flow) const {
  return get(&flow == &kShadowsocksFlow ? shadowsocksService_ : vpnService_);
}

core::Result<std::string> App::InitializeWireGuard(const json& params) { return initialize(kWireGuardFlow, params); }
core::Result<std::string> App::ConnectVPN() { return connect(kWireGuardFlow); }
core::Result<std::string> App::DisconnectVPN() { return disconnect(kWireGuardFlow); }
core::Result<std::string> App::InitializeShadowsocks(const json& params) { return initialize(kShadowsocksFlow, params); }
core::Result<std::string> App::ConnectShadowsocks() { return connect(kShadowsocksFlow); }
core::Result<std::string> App::DisconnectShadowsocks() { return disconnect(kShadowsocksFlow); }

core::Result<std::string> App::initialize(const ProtocolFlow& flow, const json& params) {
  plog::info(fmt::format("{} called", flow.initialize), {{"params_keys", keysOf(params)}});
  // nlohmann's contains returns false for a value that is not an object, so a params array or
  // string also fails here.
  if (!params.contains("tunnelIdentifier")) {
    plog::error(fmt::format("{}: tunnelIdentifier is required", flow.initialize));
    return core::fail("tunnelIdentifier is required");
  }
  const json& identifier = params["tunnelIdentifier"];
  // For example {"tunnelIdentifier": 5} and {"tunnelIdentifier": ""} are both refused.
  if (!identifier.is_string() || identifier.get_ref<const std::string&>().empty()) {
    plog::error(fmt::format("{}: tunnelIdentifier must be a non-empty string", flow.initialize));
    return core::fail("tunnelIdentifier must be a non-empty string");
  }
  const std::string& name = identifier.get_ref<const std::string&>();
  plog::debug(fmt::format("🔧 {}: Using tunnel name: {}", flow.initialize, name));
  // The tunnel name and, for Shadowsocks, the active protocol are set before the save below, so
  // they stay set even if the save fails.
  setTunnelName(name);
  bool shadowsocks = &flow == &kShadowsocksFlow;
  // Initialising WireGuard leaves the active protocol as it is; only connect switches it.
  if (shadowsocks) setActiveProtocol(kShadowsocks);

  plog::info(fmt::format("{}: Saving encrypted config to storage", flow.initialize));
  waitForStore();
  // The whole params map is stored under "vpn:" plus the name, for example "vpn:home" for
  // tunnelIdentifier "home", and connect reads it back from there.
  if (auto saved = storage::SaveBoltJSON("vpn:" + name, params); !saved) {
    plog::debug(fmt::format("❌ {}: Failed to save config: {}", flow.initialize, saved.error().text()));
    return std::unexpected(saved.error());
  }
  (void)storage::SaveBoltString("lastTunnelIdentifier", name);
  if (shadowsocks) (void)storage::SaveBoltString("activeProtocol", kShadowsocks);
  plog::info(fmt::format("{}: Configuration saved successfully", flow.initialize));
  return "initialized";
}

core::Result<std::string> App::connect(const ProtocolFlow& flow) {
  plog::info(fmt::format("{} called", flow.connect));
  // The name comes from the last successful setTunnelName in initialize; empty means no tunnel was
  // initialised.
  std::string name = tunnelName();
  if (name.empty()) {
    plog::error(fmt::format("{}: tunnel not initialized", flow.connect));
    return core::fail("tunnel not initialized");
  }
  plog::debug(fmt::format("🚀 {}: Using tunnel name: {}", flow.connect, name));
  setActiveProtocol(flow.protocol);
  // Kept for the next run: the page asks for it at load to drive the service that may still
  // hold the connection, which is the last one connected, not the last one initialised.
  (void)storage::SaveBoltString("activeProtocol", flow.protocol);

  auto service = serviceFor(flow);
  // The generation number captured by the callback lets handleUnexpectedDisconnect ignore drops of
  // connections that were ended or replaced: a later disconnect or connect increments the
  // generation, so the number no longer matches.
  uint64_t connection = beginConnection();
  // Without a service no callback is set; the connect then fails at the service check below.
  if (service) service->SetOnUnexpectedDisconnect([this, connection] { handleUnexpectedDisconnect(connection); });
  // The sleep detector is enabled before the config is loaded, so it stays enabled if the connect
  // fails later.
  if (auto detector = get(sleepDetector_)) {
    detector->SetEnabled(true);
    plog::info(flow.sleepEnabled);
  }

  plog::info(fmt::format("{}: Loading encrypted config from storage", flow.connect));
  waitForStore();
  json params;
  if (auto loaded = storage::LoadBoltJSON("vpn:" + name, params); !loaded) {
    plog::debug(fmt::format("❌ {}: Failed to load config: {}", flow.connect, loaded.error().text()));
    return std::unexpected(loaded.error());
  }
  plog::info(fmt::format("{}: Config loaded", flow.connect), {{"config_keys", keysOf(params)}});
  plog::info(flow.startingTunnel);

  // Logs the failure with the flow's name and forwards the same error.
  auto failed = [&](const core::Error& err) -> core::Result<std::string> {
    plog::debug(fmt::format("❌ {}: Connection failed: {}", flow.connect, err.text()));
    return std::unexpected(err);
  };
  if (!service) return failed(core::Error(flow.serviceStarting));
  // This may rewrite params["serverAddress"] to the resolved address, which is why it runs before
  // params go to service->Connect.
  auto server = serverTransport(flow, params);
  if (!server) return failed(server.error());
  // Without a server address there is no transport: the block is neither widened nor armed.
  if (*server) {
    // This has to happen before Connect, while an engaged block still stops all other traffic.
    if (auto kept = keepBlockWhileConnecting(**server, *service); !kept) return failed(kept.error());
  }
  auto status = service->Connect(params);
  if (!status) return failed(status.error());
  // The new tunnel is up: the block of an earlier drop is no longer needed, unless this
  // connection has already been reported dropped in the meantime.
  {
    // guardMu_ orders this against handleUnexpectedDisconnect: if this connection dropped between
    // Connect returning and here, droppedConnection_ equals its generation and the block stays.
    std::lock_guard guard(guardMu_);
    if (droppedConnection_ != connection) deactivateKillSwitch("Lifting kill switch: the new connection is up");
  }
  if (*server) armKillSwitch(flow, *service, **server);
  plog::debug(fmt::format("✅ {}: Connection successful: {}", flow.connect, *status));
  return status;
}

// Under guardMu_ the generation is incremented and returned; for example generation 3 becomes 4
// and the connection is numbered 4.
uint64_t App::beginConnection() {
  std::lock_guard guard(guardMu_);
  return ++connectionGeneration_;
}

namespace {

bool killSwitchWanted(const json& params) {
  const json& wanted = core::member(params, "killSwitch");
  // Only a JSON true enables it; the string "true" or the number 1 does not.
  return wanted.is_boolean() && wanted.get<bool>();
}

// The server port of a map as a number, for the kill switch to check; 0 when it is no number.
int serverPort(const json& params) {
  auto port = core::integerValue(core::member(params, "serverPort"));
  // Out-of-range numbers are clamped, so 5000000000 becomes INT_MAX.
  return port ? static_cast<int>(std::clamp<int64_t>(*port, INT_MIN, INT_MAX)) : 0;
}

}  // namespace

// The server's transport at the numeric address the tunnel will use: a host name is resolved here
// and the map given to the service carries the address, so the tunnel and the kill switch's rule
// agree. A map without a server address has none (the service refuses it). With the kill switch
// wanted, a transport that could not be a rule fails the connection before it starts.
core::Result<std::optional<firewall::Transport>> App::serverTransport(const ProtocolFlow& flow, json& params) {
  auto host = core::stringValue(core::member(params, "serverAddress"));
  // No usable serverAddress means no transport and no error; the connect carries on without kill
  // switch handling.
  if (!host) return std::nullopt;
  std::string address = *host;
  if (!firewall::isLiteralAddress(address)) {
    // A host name without a resolver cannot be turned into an address a rule could name, so the
    // connect fails.
    if (!makers_.resolveHost) return core::failf("server address resolution failed: no resolver for \"{}\"", address);
    auto resolved = makers_.resolveHost(address);
    if (!resolved) return core::failWrap("server address resolution failed", resolved.error());
    plog::info("Server host name resolved for the tunnel and the kill switch", {{"serverIP", *resolved}});
    address = *resolved;
    // Writing the address back makes the service connect to the same address the rule admits.
    params["serverAddress"] = address;
  }
  firewall::Transport server{address, serverPort(params), flow.transport};
  // The transport is checked only when the kill switch is wanted; otherwise an unusable one still
  // lets the connect go on.
  if (killSwitchWanted(params)) {
    if (auto checked = firewall::checkedTransport(server); !checked) {
      return core::failWrap("kill switch cannot be armed", checked.error());
    }
  }
  return server;
}

// The API hosts at their numeric addresses; a host that does not resolve (the block also stops
// name lookups) is left out and logged.
std::vector<firewall::Transport> App::apiTransports() {
  std::vector<firewall::Transport> transports;
  for (const auto& url : makers_.apiHosts) {
    // Each URL from makers_.apiHosts is turned into a host and port; one that cannot be is skipped
    // with a warning.
    auto endpoint = apiEndpoint(url);
    if (!endpoint) {
      plog::warn("API host not usable by the kill switch", {{"error", endpoint.error()}});
      continue;
    }
    firewall::Transport transport{endpoint->host, endpoint->port, {firewall::Protocol::tcp}};
    if (!firewall::isLiteralAddress(transport.address)) {
      // Without a resolver a failed Result is built, so the host takes the same skip-and-warn path
      // as a failed lookup.
      auto resolved = makers_.resolveHost ? makers_.resolveHost(endpoint->host)
                                          : core::Result<std::string>(core::fail("no resolver"));
      if (!resolved) {
        plog::warn("API host not resolved for the kill switch", {{"host", endpoint->host}, {"error", resolved.error()}});
        continue;
      }
      transport.address = *resolved;
    }
    // Equal transports are added once, for example two URLs that resolve to the same address and
    // port.
    if (std::ranges::find(transports, transport) == transports.end()) transports.push_back(std::move(transport));
  }
  return transports;
}

// With the block of an earlier drop engaged, the new connection comes up under it: the block is
// widened to the new server's transport and the service's API hosts, in one step.
core::Status App::keepBlockWhileConnecting(const firewall::Transport& server, ConnectionService& service) {
  auto killSwitch = get(killSwitch_);
  // Nothing to do unless a block is engaged; a kill switch that is only enabled is left alone.
  if (!killSwitch || !killSwitch->IsActive()) return {};
  plog::info("Kill switch engaged: the new connection comes up under the block");
  auto transports = apiTransports();
  // The server is put first, ahead of the API hosts.
  transports.insert(transports.begin(), server);
  // The admitted transports and the tunnel interface are passed in a single Widen call.
  if (auto widened = killSwitch->Widen(std::move(transports), service.GetTunnelInterface()); !widened) {
    return core::failWrap("kill switch could not admit the new connection", widened.error());
  }
  return {};
}

// Arms the kill switch for the connection just made, only when the service has it enabled and a
// kill switch exists.
void App::armKillSwitch(const ProtocolFlow& flow, ConnectionService& service, const firewall::Transport& server) {
  auto killSwitch = get(killSwitch_);
  if (!service.GetKillSwitchEnabled() || !killSwitch) return;
  plog::info("Kill switch is enabled, configuring...");
  auto transports = apiTransports();
  transports.insert(transports.begin(), server);
  // On failure the interface is not set and the switch is not enabled, but the connect still
  // succeeds because this returns nothing.
  if (auto set = killSwitch->SetAllowedTransports(std::move(transports)); !set) {
    plog::error("Kill switch not armed", {{"error", set.error()}});
    return;
  }
  // The interface and the allowed transports are set before the switch is enabled.
  killSwitch->SetVPNInterface(service.GetTunnelInterface());
  killSwitch->SetEnabled(true);
  plog::info(flow.killSwitchConfigured, {{"serverIP", server.address}});
}

// Expects guardMu_ to be held.
void App::deactivateKillSwitch(std::string_view note) {
  auto killSwitch = get(killSwitch_);
  // A switch that is only enabled and not active is left alone.
  if (!killSwitch || !killSwitch->IsActive()) return;
  plog::info(note);
  if (auto off = killSwitch->Deactivate(); !off) plog::error("Failed to deactivate kill switch", {{"error", off.error()}});
  // The state is published even when Deactivate failed, so the page sees whatever state GetState
  // reports.
  publishKillSwitchState();
}

// Ends the protocol's connection: the generation increment under guardMu_ makes the ended
// connection's pending drop callback stale, and the block is lifted before the service
// disconnects.
core::Result<std::string> App::disconnect(const ProtocolFlow& flow) {
  plog::info(fmt::format("{} called", flow.disconnect));
  {
    std::lock_guard guard(guardMu_);
    ++connectionGeneration_;
    deactivateKillSwitch("Deactivating kill switch before disconnect...");
  }
  std::string status = "disconnected";
  // Without a service nothing is disconnected and "disconnected" is answered.
  if (auto service = serviceFor(flow)) {
    auto done = service->Disconnect();
    if (!done) {
      plog::error(flow.disconnectFailed, {{"error", done.error()}});
      // A failed disconnect returns early, so the sleep detector stays enabled.
      return done;
    }
    status = *done;
  }
  if (auto detector = get(sleepDetector_)) {
    detector->SetEnabled(false);
    plog::info("Sleep detector disabled after disconnect");
  }
  plog::info(flow.disconnected);
  return status;
}

json App::GetKillSwitchState() {
  auto killSwitch = get(killSwitch_);
  // Without a kill switch, a default-constructed state is reported.
  firewall::KillSwitchState state = killSwitch ? killSwitch->GetState() : firewall::KillSwitchState{};
  return {{"engaged", state.engaged}, {"reason", state.reason}};
}

void App::publishKillSwitchState() {
  // publishMu_ serialises callers so each change is compared and emitted once; an unchanged state
  // emits nothing.
  std::lock_guard lock(publishMu_);
  auto killSwitch = get(killSwitch_);
  firewall::KillSwitchState state = killSwitch ? killSwitch->GetState() : firewall::KillSwitchState{};
  if (state == lastPublished_) return;
  lastPublished_ = state;
  // The event payload is an array holding one object with engaged and reason.
  emit(connection::kKillSwitchStateChanged, json::array({{{"engaged", state.engaged}, {"reason", state.reason}}}));
}

void App::adoptLeftoverBlock(KillSwitch& killSwitch) {
  std::lock_guard guard(guardMu_);
  // Only a leftover block that AdoptLeftover reports adopting is announced and published.
  if (!killSwitch.AdoptLeftover()) return;
  plog::warn("Kill switch of a previous run still blocks traffic; a disconnect or a new connection lifts it");
  publishKillSwitchState();
}

// activeProtocol_ is filled from storage under mu_ only while it is empty, falling back to
// "wireguard" when nothing or an empty string is stored.
std::string App::GetActiveProtocol() {
  waitForStore();
  std::lock_guard lock(mu_);
  if (activeProtocol_.empty()) {
    auto stored = storage::LoadBoltString("activeProtocol");
    activeProtocol_ = stored && !stored->empty() ? *stored : kWireGuard;
  }
  return activeProtocol_;
}

const ProtocolFlow* App::activeFlow() {
  std::string protocol = activeProtocolValue();
  if (protocol == kWireGuard) return &kWireGuardFlow;
  if (protocol == kShadowsocks) return &kShadowsocksFlow;
  // Any other value gives null, which the sleep and drop handlers treat as having no service.
  return nullptr;
}

void App::handleSystemSleep() {
  plog::info("System sleep detected, checking if VPN should disconnect...");
  const ProtocolFlow* flow = activeFlow();
  auto service = flow ? serviceFor(*flow) : nullptr;
  // With no active flow or service this also logs that disconnect on sleep is disabled and does
  // nothing.
  if (!service || !service->GetDisconnectOnSleep()) {
    plog::info("Disconnect on sleep is disabled, VPN will remain connected");
    return;
  }
  plog::info("Disconnect on sleep is enabled, disconnecting VPN...");
  beginConnection();  // the drop this disconnect causes is not unexpected
  if (auto done = service->Disconnect(); !done) {
    // The block is lifted below even when the disconnect failed; the sleep detector is not
    // disabled here.
    plog::error(flow->sleepDisconnectFailed, {{"error", done.error()}});
  } else {
    plog::info(flow->sleepDisconnected);
  }
  std::lock_guard guard(guardMu_);
  deactivateKillSwitch("Deactivating kill switch after disconnect on sleep...");
}

// Engages the block for a drop of the current connection when its service has the kill switch
// enabled.
void App::handleUnexpectedDisconnect(uint64_t connection) {
  plog::warn("Unexpected VPN disconnect detected, checking kill switch...");
  std::lock_guard guard(guardMu_);
  // A number older than the current generation belongs to a connection that was disconnected, put
  // to sleep or replaced.
  if (connection != connectionGeneration_) {
    plog::info("The dropped connection was already ended or replaced, no action taken");
    return;
  }
  // The drop is recorded before the kill switch checks, so connect keeps the block even when
  // nothing is activated here.
  droppedConnection_ = connection;
  const ProtocolFlow* flow = activeFlow();
  auto service = flow ? serviceFor(*flow) : nullptr;
  auto killSwitch = get(killSwitch_);
  if (!service || !service->GetKillSwitchEnabled() || !killSwitch) {
    plog::info("Kill switch is disabled, no action taken");
    return;
  }
  plog::info("Kill switch is enabled, activating firewall to block traffic...");
  // A failed activation is logged and emits no events.
  if (auto on = killSwitch->Activate(); !on) {
    plog::error("Failed to activate kill switch", {{"error", on.error()}});
    return;
  }
  plog::info("✅ Kill switch activated - all traffic blocked until VPN reconnects");
  // The event carries a reason and the current time as RFC 3339 text, sent as a one-element array.
  json event = {{"reason", "unexpected_disconnect"}, {"time", core::formatRFC3339(std::chrono::system_clock::now())}};
  emit(connection::kKillSwitchActivated, json::array({event}));
  publishKillSwitchState();
}

namespace {

// What the status methods answer for a service, or while it does not exist yet.
std::string statusOf(const std::shared_ptr<ConnectionService>& service) {
  return service ? service->GetCurrentVPNStatus() : "disconnected";
}
std::string connectDateOf(const std::shared_ptr<ConnectionService>& service) {
  return service ? service->GetConnectDate() : "";
}
json dataCountsOf(const std::shared_ptr<ConnectionService>& service) {
  // The zero counts have the same received and sent keys the page reads for a live service.
  return service ? service->GetDataCounts() : json{{"received", 0}, {"sent", 0}};
}

}  // namespace

// The unprefixed readers serve WireGuard through vpnService_; the Shadowsocks ones read
// shadowsocksService_.
std::string App::GetCurrentVPNStatus() { return statusOf(get(vpnService_)); }
std::string App::GetConnectDate() { return connectDateOf(get(vpnService_)); }
json App::GetDataCounts() { return dataCountsOf(get(vpnService_)); }
std::string App::GetShadowsocksStatus() { return statusOf(get(shadowsocksService_)); }
std::string App::GetShadowsocksConnectDate() { return connectDateOf(get(shadowsocksService_)); }
json App::GetShadowsocksDataCounts() { return dataCountsOf(get(shadowsocksService_)); }

}  // namespace veltrano::app
