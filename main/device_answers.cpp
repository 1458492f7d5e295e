/*
 * Every device query answers with a failure carrying one fixed message, or with an empty string or
 * object. The page therefore always sees identification as unavailable.
 */
#include "device_answers.h"

namespace veltrano::app {

namespace {
constexpr const char* kNoDevice = "device identification is not part of this build";
}  // namespace

core::Result<nlohmann::json> deviceInfo() { return core::fail(kNoDevice); }
nlohmann::json deviceInfoResult() { return {{"success", false}, {"error", kNoDevice}}; }
nlohmann::json systemUUIDWithSource() { return {{"uuid", ""}, {"source", ""}, {"success", false}, {"error", kNoDevice}}; }
std::string machineFingerprint() { return ""; }
nlohmann::json detailedMachineInfo() { return nlohmann::json::object(); }

}  // namespace veltrano::app
