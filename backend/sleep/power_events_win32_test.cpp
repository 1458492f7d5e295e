#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "sleep/tests/callback_counter.h"
#include "sleep/sleep_detector.h"

namespace veltrano::sleep {
namespace {

using namespace std::chrono_literals;

// The detector's window in this process (other test processes may have theirs on the same desktop).
HWND ownDetectorWindow() {
  for (HWND hwnd = nullptr; (hwnd = FindWindowExW(nullptr, hwnd, L"VeltranoVPNSleepDetector", nullptr)) != nullptr;) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId()) return hwnd;
  }
  return nullptr;
}

// The detector's window once its thread has made it; null when none appears within 10 s.
HWND detectorWindow() {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (HWND hwnd = ownDetectorWindow()) return hwnd;
  }
  return nullptr;
}

bool windowGoneWithin(std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (ownDetectorWindow() == nullptr) return true;
  }
  return false;
}

// WM_POWERBROADCAST sent to the window reaches the detector's decisions: suspend and automatic resume call
// back while enabled (resume also while disabled), other power codes do not.
TEST(PowerBroadcastWindow, NoticesSentToTheWindowDriveTheCallbacks) {
  struct Step {
    const char* label;
    bool enabled;
    WPARAM code;
    int sleepsAfter, wakesAfter;  // counts once this step's callbacks have run
  } steps[] = {
      {"suspend while disabled", false, PBT_APMSUSPEND, 0, 0},
      {"automatic resume while disabled", false, PBT_APMRESUMEAUTOMATIC, 0, 1},
      {"power status change", true, PBT_APMPOWERSTATUSCHANGE, 0, 1},
      {"resume after user input", true, PBT_APMRESUMESUSPEND, 0, 1},
      {"suspend while enabled", true, PBT_APMSUSPEND, 1, 1},
      {"automatic resume while enabled", true, PBT_APMRESUMEAUTOMATIC, 1, 2},
  };
  Counter sleeps, wakes;
  {
    SleepDetector detector;
    detector.SetOnSleepCallback(sleeps.callback());
    detector.SetOnWakeCallback(wakes.callback());
    detector.Start();
    HWND hwnd = detectorWindow();
    ASSERT_NE(hwnd, nullptr) << "the detector made no window";
    for (const auto& s : steps) {
      detector.SetEnabled(s.enabled);
      // SendMessage returns once the window's thread has decided; a callback then runs on its own task.
      SendMessageW(hwnd, WM_POWERBROADCAST, s.code, 0);
      EXPECT_TRUE(sleeps.waitFor(s.sleepsAfter)) << s.label;
      EXPECT_TRUE(wakes.waitFor(s.wakesAfter)) << s.label;
    }
    detector.Stop();
    EXPECT_TRUE(windowGoneWithin(10s));
  }  // waits for callbacks still running
  EXPECT_EQ(sleeps.count(), 1);
  EXPECT_EQ(wakes.count(), 2);
}

TEST(PowerBroadcastWindow, StopRemovesTheWindowAndStartMakesANewOne) {
  Counter sleeps;
  SleepDetector detector;
  detector.SetEnabled(true);
  detector.SetOnSleepCallback(sleeps.callback());
  for (int round = 1; round <= 2; ++round) {
    detector.Start();
    HWND hwnd = detectorWindow();
    ASSERT_NE(hwnd, nullptr) << "round " << round;
    EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE) << "round " << round;
    EXPECT_TRUE(sleeps.waitFor(round)) << "round " << round;
    detector.Stop();
    EXPECT_TRUE(windowGoneWithin(10s)) << "round " << round;
  }
}

}  // namespace
}  // namespace veltrano::sleep
