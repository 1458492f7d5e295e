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

// A process that has loaded user32 (every one of ours) hears of the session ending only through its
// top-level windows, and a windowed program has no console events at all: the watcher keeps a
// hidden top-level window that answers the session's end like the console handler above.
constexpr wchar_t kSessionWindowClass[] = L"VeltranoSessionEnd";

LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // FALSE: the end was called off by another program.
      if (wParam) {
        (*reinterpret_cast<const std::function<void()>*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))();
        ::WaitForSingleObject(quitWatcher, kEndingWaitMs);
      }
      return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

class SessionWindow {
 public:
  explicit SessionWindow(const std::function<void()>& onEnd) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &sessionWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kSessionWindowClass;
    // A second registration (an earlier instance's window on its way out) is as good as the first.
    ::RegisterClassExW(&windowClass);
    window_ = ::CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                windowClass.hInstance, const_cast<std::function<void()>*>(&onEnd));
  }
  ~SessionWindow() {
    if (window_) ::DestroyWindow(window_);
  }
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;

 private:
  HWND window_ = nullptr;
};

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) {
  shutdownRequested = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  quitWatcher = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE watching = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!shutdownRequested || !quitWatcher || !watching || !::SetConsoleCtrlHandler(&onControlEvent, TRUE)) {
    if (watching) ::CloseHandle(watching);
    return;
  }
  watcher_ = std::thread([fn = std::move(onSignal), watching] {
    SessionWindow window(fn);
    ::SetEvent(watching);
    HANDLE events[] = {quitWatcher, shutdownRequested};
    while (true) {
      DWORD woke = ::MsgWaitForMultipleObjects(2, events, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0 + 1) {
        fn();
      } else if (woke == WAIT_OBJECT_0 + 2) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
      } else {
        return;
      }
    }
  });
  // The session's end is heard from the moment the instance exists.
  ::WaitForSingleObject(watching, INFINITE);
  ::CloseHandle(watching);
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
