/*
 * On Linux, the locally built services are used when privileged; otherwise they are wrapped to
 * reach the manager over its socket.
 */
#include "desktop_services.h"

#include "manager/manager_client.h"
#include "platform/paths.h"
#include "remote_services.h"
#include "service_adapters.h"

namespace veltrano::app {

ServiceMakers desktopServiceMakers() {
  ServiceMakers makers = buildServiceMakers();
  if (platform::runningPrivileged()) return makers;
  return remoteServiceMakers(std::move(makers), manager::managerSocketPath());
}

}  // namespace veltrano::app
