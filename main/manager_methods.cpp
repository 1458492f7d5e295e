/*
 * Builds the table of named methods the manager serves. Each connection service gets connect,
 * disconnect, status, connectDate, counters and settings under its name prefix. There are also
 * kill-switch operations and sleep-detector switches. Each entry pairs a flag with a handler that
 * takes JSON params and returns a JSON result or an error. Parameter helpers check each member's
 * presence and JSON type.
 */
#include "manager_methods.h"

#include "transport_json.h"

namespace veltrano::app {

using nlohmann::json;
using manager::Method;
using manager::MethodTable;

namespace {

// A successful status becomes JSON null.
core::Result<json> done(const core::Status& status) {
  if (!status) return std::unexpected(status.error());
  return json();
}

// A missing member and one of the wrong type fail alike. For example, {"enabled":"yes"} gives "bad
// params: enabled must be a boolean". Params that are not an object have no members, so they fail
// the same way.
core::Result<json> param(const json& params, const char* name, json::value_t type, const char* typeName) {
  auto value = params.find(name);
  if (value == params.end() || value->type() != type) return core::failf("bad params: {} must be {}", name, typeName);
  return *value;
}
core::Result<bool> boolParam(const json& params, const char* name) {
  auto value = param(params, name, json::value_t::boolean, "a boolean");
  if (!value) return std::unexpected(value.error());
  return value->get<bool>();
}
core::Result<std::string> stringParam(const json& params, const char* name) {
  auto value = param(params, name, json::value_t::string, "a string");
  if (!value) return std::unexpected(value.error());
  return value->get<std::string>();
}
// A missing list gets its own text. A present but unreadable list keeps the conversion's error,
// wrapped under "bad params".
core::Result<std::vector<firewall::Transport>> transportsParam(const json& params) {
  auto value = params.find("transports");
  if (value == params.end()) return core::fail("bad params: transports must be a list");
  auto transports = transportsFromJson(*value);
  if (!transports) return core::failWrap("bad params", transports.error());
  return transports;
}

// Each lambda holds its own copy of the shared pointer, so the table keeps the service alive.
void addConnectionMethods(MethodTable& methods, const std::string& name, std::shared_ptr<ConnectionService> service) {
  methods[name + ".connect"] = {true, [service](const json& params) -> core::Result<json> {
                                  auto status = service->Connect(params);
                                  if (!status) return std::unexpected(status.error());
                                  return *status;
                                }};
  methods[name + ".disconnect"] = {true, [service](const json&) -> core::Result<json> {
                                     auto status = service->Disconnect();
                                     if (!status) return std::unexpected(status.error());
                                     return *status;
                                   }};
  methods[name + ".status"] = {false, [service](const json&) -> core::Result<json> {
                                 return service->GetCurrentVPNStatus();
                               }};
  methods[name + ".connectDate"] = {false, [service](const json&) -> core::Result<json> {
                                      return service->GetConnectDate();
                                    }};
  methods[name + ".counters"] = {false, [service](const json&) -> core::Result<json> {
                                   return service->GetDataCounts();
                                 }};
  // Four getters are gathered into one object; nothing here can fail.
  methods[name + ".settings"] = {false, [service](const json&) -> core::Result<json> {
                                   return json{{"killSwitch", service->GetKillSwitchEnabled()},
                                               {"disconnectOnSleep", service->GetDisconnectOnSleep()},
                                               {"serverIP", service->GetServerIP()},
                                               {"tunnelInterface", service->GetTunnelInterface()}};
                                 }};
}

// A kill-switch method that changes its state when it succeeds; the change is announced then.
Method changing(std::function<void()> changed, std::function<core::Result<json>(const json&)> run) {
  // The run result is returned unchanged, and changed fires only when it succeeds.
  return {true, [changed = std::move(changed), run = std::move(run)](const json& params) {
            auto result = run(params);
            if (result) changed();
            return result;
          }};
}

void addKillSwitchMethods(MethodTable& methods, std::shared_ptr<KillSwitch> ks, const std::function<void()>& changed) {
  methods["killSwitch.state"] = {false, [ks](const json&) -> core::Result<json> { return killSwitchStateJson(*ks); }};
  // The service took over a block found at its start; a window asks to have it reported.
  methods["killSwitch.adoptLeftover"] = {false, [ks](const json&) -> core::Result<json> {
                                           // The || short-circuits, so IsActive is asked only when
                                           // AdoptLeftover returns false.
                                           return ks->AdoptLeftover() || ks->IsActive();
                                         }};
  methods["killSwitch.activate"] = changing(changed, [ks](const json&) { return done(ks->Activate()); });
  methods["killSwitch.deactivate"] = changing(changed, [ks](const json&) { return done(ks->Deactivate()); });
  // Transports are checked before vpnInterface, so a request missing both reports the transports
  // error.
  methods["killSwitch.widen"] = changing(changed, [ks](const json& params) -> core::Result<json> {
    auto transports = transportsParam(params);
    if (!transports) return std::unexpected(transports.error());
    auto name = stringParam(params, "vpnInterface");
    if (!name) return std::unexpected(name.error());
    return done(ks->Widen(std::move(*transports), std::move(*name)));
  });
  // This method, setVPNInterface and setEnabled do not go through changing, so they never run the
  // changed hook.
  methods["killSwitch.setAllowedTransports"] = {true, [ks](const json& params) -> core::Result<json> {
                                                  auto transports = transportsParam(params);
                                                  if (!transports) return std::unexpected(transports.error());
                                                  return done(ks->SetAllowedTransports(std::move(*transports)));
                                                }};
  methods["killSwitch.setVPNInterface"] = {true, [ks](const json& params) -> core::Result<json> {
                                             auto name = stringParam(params, "name");
                                             if (!name) return std::unexpected(name.error());
                                             ks->SetVPNInterface(std::move(*name));
                                             return json();
                                           }};
  methods["killSwitch.setEnabled"] = {true, [ks](const json& params) -> core::Result<json> {
                                        auto enabled = boolParam(params, "enabled");
                                        if (!enabled) return std::unexpected(enabled.error());
                                        ks->SetEnabled(*enabled);
                                        return json();
                                      }};
}

}  // namespace

// engaged and reason come from one GetState snapshot; active is asked separately.
json killSwitchStateJson(KillSwitch& killSwitch) {
  auto state = killSwitch.GetState();
  return {{"engaged", state.engaged}, {"reason", state.reason}, {"active", killSwitch.IsActive()}};
}

MethodTable managerMethods(const ManagedServices& services, ManagerHooks hooks) {
  MethodTable methods;
  addConnectionMethods(methods, kWireGuardService, services.wireguard);
  addConnectionMethods(methods, kShadowsocksService, services.shadowsocks);
  // The kill-switch hook is copied into each changing entry.
  addKillSwitchMethods(methods, services.killSwitch, hooks.killSwitchChanged);
  methods["sleep.setEnabled"] = {true, [detector = services.sleepDetector](const json& params) -> core::Result<json> {
                                   auto enabled = boolParam(params, "enabled");
                                   if (!enabled) return std::unexpected(enabled.error());
                                   detector->SetEnabled(*enabled);
                                   return json();
                                 }};
  // hooks arrived by value, so its sleepHandled callback can be moved into the entry.
  methods["sleep.handled"] = {true, [handled = std::move(hooks.sleepHandled)](const json&) -> core::Result<json> {
                                handled();
                                return json();
                              }};
  return methods;
}

}  // namespace veltrano::app
