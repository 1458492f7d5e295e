#pragma once
// The 42 methods the page calls, bound to the application object.

#include "app.h"
#include "bridge.h"

namespace veltrano::app {

void bindMethods(shell::Bridge& bridge, App& app);

}  // namespace veltrano::app
