#pragma once
// The device description and identifiers, as the bound methods give them to the page.

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::app {

core::Result<nlohmann::json> deviceInfo();       // DeviceInfo
nlohmann::json deviceInfoResult();                // DeviceResult
nlohmann::json systemUUIDWithSource();            // UUIDResult
std::string machineFingerprint();
nlohmann::json detailedMachineInfo();

}  // namespace veltrano::app
