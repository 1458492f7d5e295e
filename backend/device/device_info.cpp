/*
 * Builds the device description and identifier details the client reports, and renders them as
 * ordered JSON. Every look-up goes through a SystemSources object. The argument-free overloads at
 * the end build this platform's sources afresh for each call and forward to the others.
 * GetDeviceInfo is the core: it reads the OS version, host name and identifier, then adds the app
 * version and the current local time. GetDeviceInfoResult and GetDetailedMachineInfo wrap it in
 * the shapes the client sends.
 */
#include <chrono>
#include <cstdlib>

#include "core/clock_text.h"
#include "core/process_log.h"
#include "device/device.h"

namespace veltrano::device {

nlohmann::ordered_json toJson(const DeviceInfo& info) {
  return {{"platform", info.Platform},       {"os", info.OS},
          {"osVersion", info.OSVersion},     {"deviceModel", info.DeviceModel},
          {"uuid", info.UUID},               {"appVersion", info.AppVersion},
          {"lastUpdated", info.LastUpdated}};
}

nlohmann::ordered_json toJson(const DeviceResult& result) {
  // ordered_json keeps insertion order, so "info" comes before "success" and "error" comes last.
  // Both optional members are simply left out when absent.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (result.Info) out["info"] = toJson(*result.Info);
  out["success"] = result.Success;
  if (!result.Error.empty()) out["error"] = result.Error;
  return out;
}

nlohmann::ordered_json toJson(const UUIDResult& result) {
  nlohmann::ordered_json out{{"uuid", result.UUID}, {"source", result.Source}, {"success", result.Success}};
  if (!result.Error.empty()) out["error"] = result.Error;
  return out;
}

namespace {

// An empty APP_VERSION counts as unset, so APP_VERSION="" gives "0.1.0".
std::string appVersion() {
  const char* v = std::getenv("APP_VERSION");
  return v != nullptr && *v != '\0' ? v : "0.1.0";
}

}  // namespace

core::Result<DeviceInfo> GetDeviceInfo(SystemSources& sources) {
  core::plog::info("Fetching device information");
  std::string osVersion = sources.osVersion();
  std::string deviceModel = sources.deviceModel();
  UUIDResult uuid = GetSystemUUIDWithSource(sources);
  if (!uuid.Success) {
    core::plog::error("Failed to get system UUID", {{"error", uuid.Error}});
    // The caller gets the identifier's own error text behind a fixed prefix.
    return core::failf("failed to get system UUID: {}", uuid.Error);
  }
  std::string platform = sources.platform();
  // The platform word fills both Platform and OS. The stamp is local time, to the second.
  DeviceInfo info{platform,    platform,     osVersion, deviceModel, uuid.UUID,
                  appVersion(), core::formatRFC3339(std::chrono::system_clock::now())};
  core::plog::info("Device info retrieved successfully", {{"uuid_source", uuid.Source},
                                                           {"platform", info.Platform},
                                                           {"os_version", info.OSVersion},
                                                           {"device_model", info.DeviceModel}});
  return info;
}

DeviceResult GetDeviceInfoResult(SystemSources& sources) {
  auto info = GetDeviceInfo(sources);
  // On failure Info stays empty and the error is carried as plain text.
  if (!info) return {std::nullopt, false, info.error().text()};
  return {std::move(*info), true, ""};
}

nlohmann::ordered_json GetDetailedMachineInfo(SystemSources& sources) {
  // The identifier, the device info and the fingerprint are each looked up separately, so the
  // sources are asked three times.
  UUIDResult uuid = GetSystemUUIDWithSource(sources);
  auto info = GetDeviceInfo(sources);
  nlohmann::ordered_json out{{"machineId", GetMachineFingerprint(sources)},
                             {"fullUuid", uuid.UUID},
                             {"uuidSource", uuid.Source},
                             {"platform", sources.platform()},
                             {"success", uuid.Success}};
  // Host name and OS version appear only when GetDeviceInfo succeeded.
  if (info) {
    out["hostname"] = info->DeviceModel;
    out["osVersion"] = info->OSVersion;
  }
  if (!uuid.Error.empty()) out["error"] = uuid.Error;
  return out;
}

UUIDResult GetSystemUUIDWithSource() { return GetSystemUUIDWithSource(*systemSources()); }
std::string GetMachineFingerprint() { return GetMachineFingerprint(*systemSources()); }
core::Result<DeviceInfo> GetDeviceInfo() { return GetDeviceInfo(*systemSources()); }
DeviceResult GetDeviceInfoResult() { return GetDeviceInfoResult(*systemSources()); }
nlohmann::ordered_json GetDetailedMachineInfo() { return GetDetailedMachineInfo(*systemSources()); }

}  // namespace veltrano::device
