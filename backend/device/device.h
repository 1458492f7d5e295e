#pragma once
// What the client tells the service about the machine it runs on: a stable machine identifier
// with its source, a short fingerprint of it, the OS version, the host name, and the name of the
// network interface that carries the machine's traffic.
//
// Every call asks the system afresh; nothing is cached. The functions without a `SystemSources`
// argument use this platform's sources.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::device {

struct DeviceInfo {
  std::string Platform;     // "windows" or "linux"
  std::string OS;           // same word as Platform
  std::string OSVersion;
  std::string DeviceModel;  // the host name
  std::string UUID;
  std::string AppVersion;   // $APP_VERSION, or "0.1.0" when unset or empty
  std::string LastUpdated;  // local time of the call, RFC 3339 to the second
};

struct DeviceResult {
  std::optional<DeviceInfo> Info;
  bool Success = false;
  std::string Error;  // empty when there is none
};

struct UUIDResult {
  std::string UUID;
  std::string Source;  // "windows_hardware", "windows_registry", "linux_hardware", "linux_machine_id", "random_fallback"
  bool Success = false;
  std::string Error;  // empty when there is none
};

// Members "platform", "os", "osVersion", "deviceModel", "uuid", "appVersion", "lastUpdated".
nlohmann::ordered_json toJson(const DeviceInfo& info);
// Members "info" (left out when none), "success", "error" (left out when empty).
nlohmann::ordered_json toJson(const DeviceResult& result);
// Members "uuid", "source", "success", "error" (left out when empty).
nlohmann::ordered_json toJson(const UUIDResult& result);

// Where the identity of the machine comes from on one platform.
class SystemSources {
 public:
  virtual ~SystemSources() = default;
  // "windows" or "linux".
  virtual std::string platform() = 0;
  // The first identifier source (hardware), then the second (OS installation).
  virtual UUIDResult hardwareUUID() = 0;
  virtual UUIDResult installationUUID() = 0;
  virtual std::string osVersion() = 0;
  virtual std::string deviceModel() = 0;
};

// The sources of the platform the client runs on.
std::shared_ptr<SystemSources> systemSources();

// The hardware identifier if valid, else the installation identifier if valid, else a new random
// version-4 UUID with source "random_fallback". Success is therefore always true.
UUIDResult GetSystemUUIDWithSource(SystemSources& sources);
UUIDResult GetSystemUUIDWithSource();

// The UUID without hyphens, first 12 characters, case as the source gave it; "unknown" when the
// look-up failed.
std::string GetMachineFingerprint(SystemSources& sources);
std::string GetMachineFingerprint();

// Fails with "failed to get system UUID: <error>" only when the UUID look-up fails.
core::Result<DeviceInfo> GetDeviceInfo(SystemSources& sources);
core::Result<DeviceInfo> GetDeviceInfo();
DeviceResult GetDeviceInfoResult(SystemSources& sources);
DeviceResult GetDeviceInfoResult();

// Keys "machineId", "fullUuid", "uuidSource", "platform", "success", and when known "hostname",
// "osVersion", "error". Never fails.
nlohmann::ordered_json GetDetailedMachineInfo(SystemSources& sources);
nlohmann::ordered_json GetDetailedMachineInfo();

// Non-empty, not all zeros, not the upper-case all-F value, not a placeholder word, and exactly
// 8-4-4-4-12 hexadecimal digits.
bool isValidUUID(const std::string& s);

// A new random version-4 UUID in lower case. Ends the process when the random source fails.
std::string randomUUID();

// The name of the network interface that carries the machine's traffic:
//   "Wi-Fi"     when the interface's name contains wi-fi, wifi or wireless (any case);
//   "Ethernet"  when it contains ethernet or local area connection, when no interface qualifies,
//               or when the interfaces cannot be listed;
//   otherwise the interface's own name (e.g. "enp3s0", "wlan0" on Linux).
// The interface is the first one that is up, not loopback, and has an IPv4 address (plain or
// IPv4-mapped) that is neither link-local nor loopback.
std::string GetActiveNetworkInterface();

}  // namespace veltrano::device
