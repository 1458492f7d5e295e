/*
 * Leaves the standard streams as they are; there is no console to attach on Linux.
 */
#include "platform/console.h"

namespace veltrano::platform {

void attachParentConsole() {}

}  // namespace veltrano::platform
