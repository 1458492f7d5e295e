#include "desktop_services.h"

#include "service_adapters.h"

namespace veltrano::app {

// The client runs elevated (the tunnels need it) and owns its tunnels itself: Windows has no
// manager service.
ServiceMakers desktopServiceMakers() { return buildServiceMakers(); }

}  // namespace veltrano::app
