#pragma once
// The services of this build behind the interfaces the application object drives.

#include "services.h"

namespace veltrano::app {

// Makers of every service this build has.
ServiceMakers buildServiceMakers();

}  // namespace veltrano::app
