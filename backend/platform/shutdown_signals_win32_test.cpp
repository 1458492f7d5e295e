#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "platform/shutdown_signals.h"

namespace veltrano::platform {
namespace {

// The session's hidden window as Windows finds it when it tells every top-level window.
HWND sessionWindow() { return ::FindWindowW(L"VeltranoSessionEnd", nullptr); }

// Windows asks before it ends the session: the window agrees and the owner is not told yet.
TEST(ShutdownSignalsWin32Test, SessionEndQueryIsAgreedToWithoutEndingAnything) {
  std::atomic<int> calls{0};
  ShutdownSignals signals([&] { ++calls; });
  HWND window = sessionWindow();
  ASSERT_NE(window, nullptr) << "no session window while an instance lives";
  DWORD_PTR answer = 0;
  ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer), 0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_EQ(calls.load(), 0);
}

// An end called off by another program (WM_ENDSESSION with FALSE) ends nothing; a real one runs
// the function, and Windows' message is answered only once the owner has dropped the instance
// (or the wait of about five seconds has run out), so the owner's clean-up is not cut short.
TEST(ShutdownSignalsWin32Test, SessionEndRunsTheFunctionAndWaitsForTheOwner) {
  std::promise<void> told;
  std::atomic<int> calls{0};
  std::optional<ShutdownSignals> signals(std::in_place, [&] {
    if (++calls == 1) told.set_value();
  });
  HWND window = sessionWindow();
  ASSERT_NE(window, nullptr);

  ::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(calls.load(), 0) << "an end that was called off ended the process";

  std::atomic<bool> answered{false};
  std::thread session([&] {
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  told.get_future().wait();
  EXPECT_FALSE(answered.load()) << "the session went on ending before the owner had finished";
  signals.reset();
  session.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sessionWindow(), nullptr) << "the window outlived the instance";
}

}  // namespace
}  // namespace veltrano::platform
