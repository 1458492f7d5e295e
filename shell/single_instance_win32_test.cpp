#include "single_instance.h"

#include <windows.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/win32_process.h"
#include "platform/win32_text.h"

namespace veltrano::shell {
namespace {

using platform::Handle;

std::string uniqueKey(const char* what) {
  return std::string("veltrano-test-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

// single_instance_holder.exe (built beside this test) as a child: its output read line by line,
// its standard input held open until close().
class Holder {
 public:
  explicit Holder(const std::string& key) {
    const std::string program =
        (platform::executablePath().value().parent_path() / "single_instance_holder.exe").string();
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    ::CreatePipe(inputRead_.out(), inputWrite_.out(), &inheritable, 0);
    ::SetHandleInformation(inputWrite_.get(), HANDLE_FLAG_INHERIT, 0);
    auto [pipe, pipeError] = platform::outputPipe();
    output_ = std::move(pipe.read);
    auto [started, code] = platform::startProcess({.program = platform::widen(program), .args = {program, key},
                                                   .input = inputRead_.get(), .output = pipe.write.get(),
                                                   .error = pipe.write.get(), .endWithThisProcess = true});
    EXPECT_EQ(pipeError | code, DWORD(0)) << platform::systemErrorText(pipeError | code);
    process_ = std::move(started);
    inputRead_.reset();
  }

  // The next line it prints; what there is of it once its output has ended or 20 s have passed.
  std::string nextLine() {
    std::string line;
    const ULONGLONG deadline = ::GetTickCount64() + 20000;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) return line;
      if (available == 0) {
        if (::GetTickCount64() > deadline) return line;
        ::WaitForSingleObject(process_.process.get(), 10);
        continue;
      }
      char c = 0;
      DWORD n = 0;
      if (!::ReadFile(output_.get(), &c, 1, &n, nullptr) || n != 1) return line;
      if (c == '\n') return line;
      if (c != '\r') line += c;
    }
  }

  // Closes its input and returns its exit status.
  DWORD close() {
    inputWrite_.reset();
    DWORD status = 99;
    if (::WaitForSingleObject(process_.process.get(), 20000) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process_.process.get(), &status);
    }
    return status;
  }

 private:
  Handle inputRead_, inputWrite_, output_;
  platform::StartedProcess process_;
};

// Two real processes: the second launch is handed to the first, which hears it before the second
// is told it may end; once the first has ended, a new launch holds the key again.
TEST(SingleInstanceWin32Test, ASecondProcessHandsOverToTheFirst) {
  const std::string key = uniqueKey("processes");
  Holder first(key);
  ASSERT_EQ(first.nextLine(), "held");

  Holder second(key);
  EXPECT_EQ(second.nextLine(), "handed over");
  EXPECT_EQ(second.close(), DWORD(0));
  EXPECT_EQ(first.nextLine(), "second launch");

  Holder third(key);
  EXPECT_EQ(third.nextLine(), "handed over");
  EXPECT_EQ(third.close(), DWORD(0));
  EXPECT_EQ(first.nextLine(), "second launch");
  EXPECT_EQ(first.close(), DWORD(0));

  Holder after(key);
  EXPECT_EQ(after.nextLine(), "held");
  EXPECT_EQ(after.close(), DWORD(0));
}

// In one process: the holder hears a later launch through the pipe, and a different key is not
// taken by it.
TEST(SingleInstanceWin32Test, KeysAreIndependent) {
  std::atomic<int> heard{0};
  auto first = SingleInstance::acquire(uniqueKey("a"), {}, [&] { heard++; });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  auto other = SingleInstance::acquire(uniqueKey("b"), {}, [] {});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(*other) << "another key is free";
  auto again = SingleInstance::acquire(uniqueKey("a"), {"--x"}, [] {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again) << "the later launch ends";
  EXPECT_EQ(heard.load(), 1);
}

}  // namespace
}  // namespace veltrano::shell
