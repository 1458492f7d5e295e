/*
 * Tests SetStartup and GetStartup against the real per-user Run key, using runValue to read the
 * stored value directly and check what was written. The RunKey fixture deletes the value before
 * and after each test, so no test depends on an earlier run. It also means that running these
 * tests removes any startup entry the program already had. ValueStates writes values of its own to
 * show that GetStartup checks only that a string exists, not what it holds.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/autostart.h"
#include "platform/paths.h"

namespace veltrano::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"VeltranoVPN";

// The Run key value as stored, or nullopt without one.
std::optional<std::wstring> runValue() {
  DWORD size = 0;
  // With no buffer, this call only fills size with the byte count, terminator included.
  // RRF_RT_REG_SZ makes a value of another type fail here, which gives nullopt.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // size counts bytes: 44 bytes are 22 wide characters, which leaves 21 once the zero is dropped.
  value.resize(size / sizeof(wchar_t) - 1);  // without the terminating zero
  return value;
}

class RunKey : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName); }
  void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName); }
};

TEST_F(RunKey, EnableTwiceGivesOneValueWithTheQuotedPathAndDisableRemovesIt) {
  // The fixture has just deleted the value, so the first read must report false.
  EXPECT_FALSE(GetStartup().value());
  ASSERT_TRUE(SetStartup(true));
  // A second enable overwrites the same value name, so exactly one entry is left.
  ASSERT_TRUE(SetStartup(true));
  std::wstring exe = executablePath().value().wstring();
  EXPECT_EQ(runValue(), L"\"" + exe + L"\"");
  EXPECT_TRUE(GetStartup().value());

  ASSERT_TRUE(SetStartup(false));
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(GetStartup().value());
  // Disabling again finds no value, and the error it gets back counts as success.
  EXPECT_TRUE(SetStartup(false)) << "disabling without a value is no failure";
}

TEST_F(RunKey, ValueStates) {
  struct Case {
    const char* label;
    DWORD type;
    std::wstring data;
    std::optional<bool> enabled;  // nullopt: the read fails
    std::string error;
  } cases[] = {
      {"another program's path", REG_SZ, L"\"C:\\Other\\veltrano.exe\"", true, ""},
      {"empty string", REG_SZ, L"", true, ""},
      {"not a string", REG_DWORD, std::wstring(2, L'\0'), std::nullopt,
       "failed to read registry value: registry value is not a string"},
  };
  for (const auto& c : cases) {
    // String cases also store their terminating zero. The REG_DWORD case stores two zero wide
    // characters, which is 4 bytes, the size of a DWORD.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, c.type, c.data.c_str(),
                              static_cast<DWORD>((c.data.size() + (c.type == REG_SZ ? 1 : 0)) * sizeof(wchar_t))),
              ERROR_SUCCESS)
        << c.label;
    auto got = GetStartup();
    if (c.enabled) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().text();
      EXPECT_EQ(*got, *c.enabled) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().text(), c.error) << c.label;
    }
  }
}

}  // namespace
}  // namespace veltrano::platform
