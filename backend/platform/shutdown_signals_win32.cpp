#include <windows.h>

#include "platform/shutdown_signals.h"

namespace veltrano::platform {

namespace {

// Set by the control handler, which Windows runs on a thread of its own; the watcher thread waits on
// it so the caller's function never runs inside the handler. `quitWatcher` ends the watcher.
HANDLE shutdownRequested = nullptr;
HANDLE quitWatcher = nullptr;

// Windows ends the process once the handler of a closing console, a log-off or a shutdown returns
// (and at the latest after about five seconds): for those the handler waits until the owner has
// finished and drops the instance, so the clean-up it started is not cut short.
constexpr DWORD kEndingWaitMs = 4500;

BOOL WINAPI onControlEvent(DWORD type) {
  ::SetEvent(shutdownRequested);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(quitWatcher, kEndingWaitMs);
  }
  return TRUE;
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) {
  shutdownRequested = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  quitWatcher = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!shutdownRequested || !quitWatcher || !::SetConsoleCtrlHandler(&onControlEvent, TRUE)) return;
  watcher_ = std::thread([fn = std::move(onSignal)] {
    HANDLE events[] = {quitWatcher, shutdownRequested};
    while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) fn();
  });
}

ShutdownSignals::~ShutdownSignals() {
  if (watcher_.joinable()) {
    ::SetConsoleCtrlHandler(&onControlEvent, FALSE);
    ::SetEvent(quitWatcher);
    watcher_.join();
  }
  for (HANDLE* event : {&shutdownRequested, &quitWatcher}) {
    if (*event) ::CloseHandle(*event);
    *event = nullptr;
  }
}

}  // namespace veltrano::platform
