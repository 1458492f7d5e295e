// Power notices on Windows: a hidden top-level window of its own class receives WM_POWERBROADCAST
// (a message-only window would not get broadcasts). Stop posts a message to the thread, which then
// destroys the window itself.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "core/text_log.h"
#include "sleep/sleep_detector.h"

namespace veltrano::sleep {

namespace {

// Used both to register the class and to create the window; finding windows by this class name is
// how the window can be located from outside.
constexpr wchar_t kClassName[] = L"VeltranoVPNSleepDetector";
constexpr wchar_t kWindowName[] = L"VeltranoVPNSleepDetectorWindow";
// Posted to the thread rather than to a window: GetMessageW returns it, DispatchMessageW finds no
// window to deliver it to, and the loop then sees stopped_ and leaves.
constexpr UINT kStopMessage = WM_APP + 1;

LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE carries the &detector passed to CreateWindowExW; storing it in GWLP_USERDATA lets
  // later messages reach the detector, while messages that come before it go straight to
  // DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* detector = reinterpret_cast<SleepDetector*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (detector != nullptr) {
    if (auto handled = detector->wndProc(message, wParam)) return *handled;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

class WindowPowerEvents final : public PowerEvents {
 public:
  void run(SleepDetector& detector) override {
    // The thread gets its message queue before Stop learns where to post.
    MSG msg;
    // Without a queue, a message posted to this thread would be lost and GetMessageW would wait
    // forever.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    {
      std::lock_guard lock(mu_);
      threadId_ = GetCurrentThreadId();
      // A Stop that came before threadId_ was set had nowhere to post, so the flag must be checked
      // here.
      if (stopped_) return;
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProcedure;
    wc.lpszClassName = kClassName;
    ATOM atom = RegisterClassExW(&wc);
    if (atom == 0) {
      core::textLog("Failed to register window class for sleep detection");
      return;
    }
    // With no size, style or parent, this is a top-level window that is never shown; &detector
    // becomes lpCreateParams.
    HWND hwnd = CreateWindowExW(0, kClassName, kWindowName, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &detector);
    if (hwnd == nullptr) {
      core::textLog("Failed to create window for sleep detection");
      // The class is unregistered on every exit, so the next Start can register it again.
      UnregisterClassW(kClassName, nullptr);
      return;
    }
    core::textLog("Sleep detector started successfully");
    for (;;) {
      if (stopRequested()) {
        core::textLog("Sleep detector stopped");
        break;
      }
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      // 0 means WM_QUIT and -1 an error; either one ends the loop.
      if (got == 0 || got == -1) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(hwnd);
    UnregisterClassW(kClassName, nullptr);
  }

  void stop() override {
    DWORD thread = 0;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread = threadId_;
    }
    // If threadId_ is still 0, run has not made its queue yet and will see stopped_ itself.
    if (thread != 0) PostThreadMessageW(thread, kStopMessage, 0, 0);
  }

 private:
  bool stopRequested() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  std::mutex mu_;
  DWORD threadId_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<PowerEvents> makePowerEvents(const std::string&) { return std::make_shared<WindowPowerEvents>(); }

}  // namespace veltrano::sleep
