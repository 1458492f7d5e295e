#pragma once
// Where desktop mode's services run: the one place that chooses between the services of this
// process and those of the manager service.

#include "services.h"

namespace veltrano::app {

// Linux: in this process when it runs privileged (development, tests); otherwise an unprivileged
// window drives the manager service, which owns the tunnels. Windows: always in this process.
ServiceMakers desktopServiceMakers();

}  // namespace veltrano::app
