#pragma once
// Desktop mode: the application object run by a shell until the application quits.

namespace veltrano::app {

// VELTRANO_SHELL=browser serves the page over HTTP (port VELTRANO_BROWSER_PORT, any when unset);
// otherwise the desktop window. Returns the exit status; a shell failure is fatal.
int runDesktop();

}  // namespace veltrano::app
