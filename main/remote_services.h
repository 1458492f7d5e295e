#pragma once
// The services of an unprivileged window: the same interfaces as the in-process ones, carried out
// by the manager service on its socket. The tunnels and the block belong to the service, so
// closing them here lets go of the service and leaves the connection and the block as they are.

#include <string>

#include "services.h"

namespace veltrano::app {

// `local` with its connection services, kill switch and sleep detector replaced by ones that
// speak to the manager service at `socketPath`; the service, not the window, removes what a
// killed run left in the network.
ServiceMakers remoteServiceMakers(ServiceMakers local, std::string socketPath);

}  // namespace veltrano::app
