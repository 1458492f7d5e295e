#pragma once
// Tells the application when the machine is about to suspend and when it has resumed.
//
// A detector thread waits for the system's power notices: on Windows a hidden window receiving
// WM_POWERBROADCAST, on Linux logind's PrepareForSleep signal on the system bus. The notices go
// through wndProc, whose decisions are the same on every platform:
//   suspend (PBT_APMSUSPEND)           -> the sleep callback on a task of its own, only while enabled;
//   automatic resume (PBT_APMRESUMEAUTOMATIC) -> the wake callback on a task of its own, always;
//   anything else                      -> not handled (the window's default handling).
// On Linux the detector also holds logind's delay lock for sleep, so that the machine suspends only
// once the sleep callback has finished (or logind's delay limit ran out), and takes it again on
// resume. Without a system bus (or window) the detector logs it once and runs without sleep
// detection.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::sleep {

inline constexpr uint32_t kWmPowerBroadcast = 0x218;
inline constexpr uintptr_t kPbtApmSuspend = 4;
inline constexpr uintptr_t kPbtApmResumeSuspend = 7;
inline constexpr uintptr_t kPbtApmPowerStatusChange = 10;
inline constexpr uintptr_t kPbtApmResumeAutomatic = 18;

class PowerEvents;

class SleepDetector {
 public:
  // Linux: `systemBusAddress` names the bus to listen on (a D-Bus address such as
  // "unix:path=/run/dbus/system_bus_socket"); empty means the system bus. Unused on Windows.
  explicit SleepDetector(std::string systemBusAddress = "");
  // Stops the detector and waits for callbacks that are still running.
  ~SleepDetector();
  SleepDetector(const SleepDetector&) = delete;
  SleepDetector& operator=(const SleepDetector&) = delete;

  void SetEnabled(bool enabled);
  bool IsEnabled() const;
  void SetOnSleepCallback(std::function<void()> callback);
  void SetOnWakeCallback(std::function<void()> callback);

  // Starts the detector thread unless it runs already. Never fails: problems on the thread are
  // logged and leave the detector without sleep detection.
  void Start();
  // Stops and joins the detector thread; returns at once when it is not running. Callbacks that
  // are running are not waited for. Start may be called again afterwards.
  void Stop();

  // The decision for one window message: 1 when handled, empty for the default handling.
  // Called on the detector thread.
  std::optional<intptr_t> wndProc(uint32_t message, uintptr_t wParam);
  // The suspend notice, with `handled` run once the sleep callback has finished (at once, on the
  // callback's task, when there is none to run).
  void suspending(std::function<void()> handled);

 private:
  void messageLoop(std::shared_ptr<PowerEvents> events);
  void startTask(std::function<void()> callback);

  const std::string systemBusAddress_;

  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  std::function<void()> onSleepCallback_;
  std::function<void()> onWakeCallback_;
  bool isRunning_ = false;
  std::shared_ptr<PowerEvents> events_;
  std::thread thread_;

  std::mutex tasksMu_;
  std::vector<std::future<void>> tasks_;
};

// The platform's source of power notices for one run of the detector thread.
class PowerEvents {
 public:
  virtual ~PowerEvents() = default;
  // Runs on the detector thread until `stop` is called (or the source fails, which it logs),
  // passing each notice to detector.wndProc.
  virtual void run(SleepDetector& detector) = 0;
  // Makes run return soon; callable from any thread, before or during run.
  virtual void stop() = 0;
};

std::shared_ptr<PowerEvents> makePowerEvents(const std::string& systemBusAddress);

}  // namespace veltrano::sleep
