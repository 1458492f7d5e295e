#pragma once
// What the manager service offers its callers: the in-process services of a privileged run, by
// method name. Connection methods are named after their service ("wireguard.connect",
// "shadowsocks.status", ...), the kill switch's and the sleep detector's after theirs.

#include <functional>
#include <memory>
#include <string>

#include "manager/manager_server.h"
#include "services.h"

namespace veltrano::app {

// Names of the services as the protocol's methods and events carry them.
inline constexpr const char* kWireGuardService = "wireguard";
inline constexpr const char* kShadowsocksService = "shadowsocks";
inline constexpr const char* kKillSwitchService = "killSwitch";
inline constexpr const char* kSleepService = "sleep";

// Events the manager pushes besides the connection services' own.
inline constexpr const char* kUnexpectedDisconnectEvent = "UnexpectedDisconnect";  // no arguments
// The machine is about to sleep: the driving window handles it and then calls "sleep.handled".
inline constexpr const char* kSystemWillSleepEvent = "SystemWillSleep";  // no arguments

struct ManagedServices {
  std::shared_ptr<ConnectionService> wireguard;
  std::shared_ptr<ConnectionService> shadowsocks;
  std::shared_ptr<KillSwitch> killSwitch;
  std::shared_ptr<SleepDetector> sleepDetector;
};

// The kill switch's state as the protocol carries it.
nlohmann::json killSwitchStateJson(KillSwitch& killSwitch);

// What the methods tell the rest of the service: `killSwitchChanged` runs after every method that
// changed the kill switch's state, `sleepHandled` when the window has handled a sleep notice.
struct ManagerHooks {
  std::function<void()> killSwitchChanged;
  std::function<void()> sleepHandled;
};

manager::MethodTable managerMethods(const ManagedServices& services, ManagerHooks hooks);

}  // namespace veltrano::app
