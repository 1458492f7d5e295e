// A signal that stays set while a test double has something ready, for a thread that waits on it
// together with other sources (WaitFds): an eventfd on Linux, a manual-reset event on Windows.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#endif

#include "engine/wait_fds.h"

namespace veltrano::engine::test {

class ReadySignal {
 public:
#ifdef _WIN32
  ReadySignal() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ReadySignal() { CloseHandle(handle_); }
  void set() { SetEvent(handle_); }
  void clear() { ResetEvent(handle_); }
#else
  ReadySignal() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ReadySignal() { ::close(handle_); }
  void set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(handle_, &one, sizeof one);
  }
  void clear() {
    std::uint64_t drained;
    [[maybe_unused]] const auto n = ::read(handle_, &drained, sizeof drained);
  }
#endif
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;
  WaitHandle handle() const { return handle_; }

 private:
  const WaitHandle handle_;
};

}  // namespace veltrano::engine::test
