/*
 * Drives launchWithShellExecute with a recording function in place of ShellExecuteW. Each call's
 * arguments go into the file-scope calls vector, and the function returns the file-scope answer,
 * which each test sets before calling. The first test checks what every accepted address is handed
 * over as. The second checks how the returned value becomes success or failure.
 */
#include "system_browser_win32.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system_browser.h"
#include "tests/openable_addresses.h"

namespace veltrano::shell {
namespace {

using testing::kAddresses;

// What the stand-in for ShellExecuteW was given, and what it answers.
struct ShellExecuteCall {
  HWND window;
  std::wstring operation, file;
  // Only whether these pointers were null is kept, since the launcher is expected to pass none.
  bool parameters, directory;
  INT show;
};
std::vector<ShellExecuteCall> calls;
// Any value above 32 counts as success, so 42 lets every accepted address open.
INT_PTR answer = 42;

HINSTANCE WINAPI recordShellExecute(HWND window, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                    LPCWSTR directory, INT show) {
  calls.push_back({window, operation, file, parameters != nullptr, directory != nullptr, show});
  return reinterpret_cast<HINSTANCE>(answer);
}

core::Status launch(std::string_view address) { return launchWithShellExecute(address, &recordShellExecute); }

// Each address that passes the check is given to ShellExecuteW as the file to open, with nothing
// else; the others never reach it.
TEST(SystemBrowserWin32Test, OpenableAddressesAreOpenedAsAFileWithNothingElse) {
  calls.clear();
  answer = 42;
  std::vector<std::wstring> expected;
  for (const auto& c : kAddresses) {
    EXPECT_EQ(OpenExternally(c.address, &launch).has_value(), c.openable) << c.address;
    // Accepted addresses are printable ASCII, so copying each byte into a wide character gives the
    // wide text the launcher is expected to pass.
    if (c.openable) expected.push_back(std::wstring(c.address, c.address + std::string_view(c.address).size()));
  }
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].file, expected[i]);
    EXPECT_EQ(calls[i].window, nullptr);
    EXPECT_EQ(calls[i].operation, L"open");
    EXPECT_FALSE(calls[i].parameters);
    EXPECT_FALSE(calls[i].directory);
    EXPECT_EQ(calls[i].show, SW_SHOWNORMAL);
  }
}

TEST(SystemBrowserWin32Test, AnswersUpTo32AreFailures) {
  // 33 is the smallest success and 32 the largest failure, so the boundary is checked from both
  // sides.
  struct Case {
    INT_PTR answer;
    const char* failure;  // null: opened
  } cases[] = {
      {33, nullptr},
      {32, "ShellExecuteW failed with code 32"},
      {31, "ShellExecuteW failed with code 31"},  // SE_ERR_NOASSOC: nothing handles the scheme
      {2, "ShellExecuteW failed with code 2"},
      {0, "ShellExecuteW failed with code 0"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto opened = OpenExternally("https://example.test/", &launch);
    EXPECT_EQ(opened.has_value(), c.failure == nullptr) << c.answer;
    // A case expected to succeed has no message, so only failures have their text compared.
    if (!opened && c.failure) {
      EXPECT_EQ(opened.error().text(), c.failure);
    }
  }
}

}  // namespace
}  // namespace veltrano::shell
