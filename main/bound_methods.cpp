/*
 * Registers each method the page can call on the bridge, with its declared argument types and a
 * handler that unpacks the JSON arguments and calls the App object or a module function. Each
 * handler turns its outcome into a MethodResult through the answer overloads, so failures reach
 * the page as errors. bindMethods runs the six group binders in turn. The storage-backed group is
 * wrapped so every call first blocks on App::waitForStore. Handlers that use the App capture it by
 * reference, so the App must outlive any call through the bridge.
 */
#include "bound_methods.h"

#include <fmt/format.h>

#include "auth/auth.h"
#include "device/device.h"
#include "logger/logger.h"
#include "pinger/pinger.h"
#include "platform/autostart.h"
#include "shell_log.h"
#include "storage/storage.h"
#include "version/version.h"

namespace veltrano::app {

namespace {

using nlohmann::json;
using shell::ArgType;
using shell::MethodResult;

// A method's outcome as the page receives it: a value, null for no value, or the error's text.
template <typename T>
MethodResult answer(core::Result<T> result) {
  // The failure is checked first so that *result is only dereferenced on success, and the error
  // object is forwarded unchanged.
  if (!result) return std::unexpected(result.error());
  // A successful Result<void> has no value to convert, so the page receives JSON null.
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    // The value is moved into a json, so T must be convertible by nlohmann's to_json; types that
    // need their own converter, such as the device and version structures, go through their toJson
    // first.
    return json(std::move(*result));
  }
}
// Plain return values come here and always succeed; for a core::Result argument the overload above
// is the more specialised match and is chosen instead.
template <typename T>
MethodResult answer(T value) {
  return json(std::move(value));
}

// get_ref returns a reference into args without copying and throws a type_error if element i is
// not a string; every caller declares ArgType::String at the position it reads.
const std::string& text(const json& args, std::size_t i) { return args[i].get_ref<const std::string&>(); }

void bindConnection(shell::Bridge& bridge, App& app) {
  // The whole first argument object goes to App::initialize, which checks the tunnelIdentifier
  // itself.
  bridge.bind("InitializeWireGuard", {ArgType::Object}, [&app](const json& a) { return answer(app.InitializeWireGuard(a[0])); });
  bridge.bind("ConnectVPN", {}, [&app](const json&) { return answer(app.ConnectVPN()); });
  bridge.bind("DisconnectVPN", {}, [&app](const json&) { return answer(app.DisconnectVPN()); });
  bridge.bind("InitializeShadowsocks", {ArgType::Object},
              [&app](const json& a) { return answer(app.InitializeShadowsocks(a[0])); });
  bridge.bind("ConnectShadowsocks", {}, [&app](const json&) { return answer(app.ConnectShadowsocks()); });
  bridge.bind("DisconnectShadowsocks", {}, [&app](const json&) { return answer(app.DisconnectShadowsocks()); });
  // The kill switch state is already a json object with engaged and reason, built in
  // App::GetKillSwitchState.
  bridge.bind("GetActiveProtocol", {}, [&app](const json&) { return answer(app.GetActiveProtocol()); });
  bridge.bind("GetKillSwitchState", {}, [&app](const json&) { return answer(app.GetKillSwitchState()); });

  // These readers answer "disconnected", an empty date or zero counts while the protocol's service
  // does not exist yet.
  bridge.bind("GetCurrentVPNStatus", {}, [&app](const json&) { return answer(app.GetCurrentVPNStatus()); });
  bridge.bind("GetConnectDate", {}, [&app](const json&) { return answer(app.GetConnectDate()); });
  bridge.bind("GetDataCounts", {}, [&app](const json&) { return answer(app.GetDataCounts()); });
  bridge.bind("GetShadowsocksStatus", {}, [&app](const json&) { return answer(app.GetShadowsocksStatus()); });
  bridge.bind("GetShadowsocksConnectDate", {}, [&app](const json&) { return answer(app.GetShadowsocksConnectDate()); });
  bridge.bind("GetShadowsocksDataCounts", {}, [&app](const json&) { return answer(app.GetShadowsocksDataCounts()); });
}

// Only DeleteLogs needs the App; both getters read the logger directly.
void bindLogs(shell::Bridge& bridge, App& app) {
  // One unified log serves both protocols.
  bridge.bind("GetLogs", {}, [](const json&) { return answer(logger::GetLogs()); });
  bridge.bind("GetShadowsocksLogs", {}, [](const json&) { return answer(logger::GetLogs()); });
  bridge.bind("DeleteLogs", {}, [&app](const json&) { return answer(app.DeleteLogs()); });
}

// Each store method first waits for the store's start-up task (App::waitForStore).
void bindStore(shell::Bridge& bridge, App& app) {
  // Each handler is moved into a wrapper that captures the App by reference and calls waitForStore
  // before the handler, so storage is never touched before its start-up task finishes.
  auto bind = [&](std::string name, std::vector<ArgType> params, shell::MethodHandler method) {
    bridge.bind(std::move(name), std::move(params), [&app, method = std::move(method)](const json& a) {
      app.waitForStore();
      return method(a);
    });
  };
  bind("SaveBoltString", {ArgType::String, ArgType::String},
       [](const json& a) { return answer(storage::SaveBoltString(text(a, 0), text(a, 1))); });
  bind("LoadBoltString", {ArgType::String}, [](const json& a) { return answer(storage::LoadBoltString(text(a, 0))); });
  bind("SaveBoltJSON", {ArgType::String, ArgType::Object},
       [](const json& a) { return answer(storage::SaveBoltJSON(text(a, 0), a[1])); });
  // LoadBoltJSON fills an out-parameter instead of returning a value, so answer cannot be used; a
  // failure is forwarded and on success the filled json is returned as is.
  bind("LoadBoltJSON", {ArgType::String}, [](const json& a) -> MethodResult {
    json value;
    if (auto loaded = storage::LoadBoltJSON(text(a, 0), value); !loaded) return std::unexpected(loaded.error());
    return value;
  });
  bind("RemoveBolt", {ArgType::String}, [](const json& a) { return answer(storage::RemoveBolt(text(a, 0))); });
  // get converts the list and throws if any element is not a string.
  bind("ClearBolt", {ArgType::StringList},
       [](const json& a) { return answer(storage::ClearBolt(a[0].get<std::vector<std::string>>())); });
  bind("GetAllBolt", {}, [](const json&) { return answer(storage::GetAllBolt()); });
  bind("GetAllBoltKeys", {}, [](const json&) { return answer(storage::GetAllBoltKeys()); });
}

void bindSignIn(shell::Bridge& bridge) {
  // A failed start is logged with its error text and still forwarded, so the page also receives
  // the failure.
  bridge.bind("StartOAuth", {ArgType::String, ArgType::String, ArgType::String}, [](const json& a) -> MethodResult {
    auto address = auth::StartOAuth(text(a, 0), text(a, 1), text(a, 2));
    if (!address) shell::log::error(fmt::format("OAuth start failed: {}", address.error().text()));
    return answer(std::move(address));
  });
  bridge.bind("GetOAuthResult", {ArgType::String}, [](const json& a) { return answer(auth::GetOAuthResult(text(a, 0))); });
  // Clearing has no outcome to report, so this always answers null.
  bridge.bind("ClearOAuthResult", {}, [](const json&) -> MethodResult {
    auth::ClearOAuthResult();
    shell::log::debug("OAuth result cleared");
    return nullptr;
  });
}

void bindDevice(shell::Bridge& bridge) {
  // A failure is forwarded; a success is converted with device::toJson because the info structure
  // is not directly a json value.
  bridge.bind("GetDeviceInfo", {}, [](const json&) -> MethodResult {
    auto info = device::GetDeviceInfo();
    if (!info) return std::unexpected(info.error());
    return device::toJson(*info);
  });
  bridge.bind("GetDeviceInfoResult", {}, [](const json&) { return answer(device::toJson(device::GetDeviceInfoResult())); });
  bridge.bind("GetSystemUUIDWithSource", {},
              [](const json&) { return answer(device::toJson(device::GetSystemUUIDWithSource())); });
  // Only the UUID field is answered here, while GetSystemUUIDWithSource above answers the whole
  // converted structure.
  bridge.bind("GetDeviceId", {}, [](const json&) { return answer(device::GetSystemUUIDWithSource().UUID); });
  bridge.bind("GetMachineFingerprint", {}, [](const json&) { return answer(device::GetMachineFingerprint()); });
  // GetMachineId and GetMachineFingerprint make the same call and give the same answer.
  bridge.bind("GetMachineId", {}, [](const json&) { return answer(device::GetMachineFingerprint()); });
  bridge.bind("GetDetailedMachineInfo", {}, [](const json&) { return answer(device::GetDetailedMachineInfo()); });
}

void bindProbeAndVersion(shell::Bridge& bridge) {
  // The two Integer arguments are converted with get<int> and passed to PingHost in order, and its
  // result is converted with pinger::toJson.
  bridge.bind("PingHost", {ArgType::String, ArgType::Integer, ArgType::Integer}, [](const json& a) {
    return answer(pinger::toJson(pinger::PingHost(text(a, 0), a[1].get<int>(), a[2].get<int>())));
  });
  // get<bool> throws if the argument is not a JSON boolean.
  bridge.bind("SetStartup", {ArgType::Boolean}, [](const json& a) { return answer(platform::SetStartup(a[0].get<bool>())); });
  bridge.bind("GetStartup", {}, [](const json&) { return answer(platform::GetStartup()); });
  bridge.bind("GetVersion", {}, [](const json&) { return answer(version::GetVersion()); });
  bridge.bind("GetFullVersion", {}, [](const json&) { return answer(version::GetFullVersion()); });
  bridge.bind("GetAppName", {}, [](const json&) { return answer(version::GetAppName()); });
  bridge.bind("GetAppDisplayName", {}, [](const json&) { return answer(version::GetAppDisplayName()); });
  bridge.bind("GetVersionInfo", {}, [](const json&) { return answer(version::toJson(version::GetVersionInfo())); });
}

}  // namespace

// The groups bind disjoint names; the App is passed only to the groups whose handlers call it.
void bindMethods(shell::Bridge& bridge, App& app) {
  bindConnection(bridge, app);
  bindLogs(bridge, app);
  bindStore(bridge, app);
  bindSignIn(bridge);
  bindDevice(bridge);
  bindProbeAndVersion(bridge);
}

}  // namespace veltrano::app
