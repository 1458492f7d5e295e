#include "tun2socks/stop_signals.h"

#include <windows.h>

#include <atomic>

#include "tun2socks/log.h"

namespace veltrano::tun2socks {
namespace {

// The console's handler runs on a thread of the system's; it only hands the event to the loop.
std::atomic<StopSignals*> g_stop{nullptr};
std::atomic<DWORD> g_event{0};
EventLoop* g_loop = nullptr;
// Set when the tunnel is gone. For the console closing, log-off and shutdown Windows ends the
// process as soon as the handler returns: the handler waits for the connections to be reset first
// (Windows allows it 5 s).
HANDLE g_stopped = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  StopSignals* stop = g_stop.load();
  if (stop == nullptr) return FALSE;
  g_event = event;
  g_loop->wake(stop);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(g_stopped, 5000);
  }
  return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<StopSignals>, std::string> StopSignals::start(EventLoop& loop) {
  g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stopped == nullptr) return std::unexpected(std::string("cannot create the stop event"));
  std::unique_ptr<StopSignals> stop(new StopSignals(loop, -1));
  g_loop = &loop;
  g_stop = stop.get();
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    g_stop = nullptr;
    return std::unexpected(std::string("cannot watch the console's control events"));
  }
  return stop;
}

StopSignals::~StopSignals() {
  g_stop = nullptr;
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  loop_.cancel_wake(this);
  ::SetEvent(g_stopped);
}

void StopSignals::on_event(std::uint32_t) {
  log(LogLevel::info, "console event {} received, stopping", g_event.load());
  requested_ = true;
}

}  // namespace veltrano::tun2socks
