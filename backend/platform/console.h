#pragma once
// The modes that talk on their standard streams (the headless ones, the browser shell) and a
// Windows program that starts without a console of its own: attachParentConsole() points standard
// output and error that lead nowhere at the console of the program that started this one (a
// command prompt), when there is one. Streams redirected to a file or a pipe are kept. A Linux
// process keeps its terminal, so there it does nothing.

namespace veltrano::platform {

void attachParentConsole();

}  // namespace veltrano::platform
