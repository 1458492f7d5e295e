// veltrano.exe's resources as Windows reads them: the version information Explorer shows, the
// manifest the loader applies, and the icon in every size.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The executable's path as Windows names it (the Linux path under Wine's Z: drive).
std::wstring binaryPath() {
  // VELTRANO_BINARY is a Linux path; prefixing Z: and turning each slash into a backslash gives
  // the Windows form, e.g. /b/veltrano.exe becomes Z:\b\veltrano.exe.
  std::wstring path = L"Z:";
  for (const char c : std::string(VELTRANO_BINARY)) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

struct Module {
  // Loaded as data and as an image resource only, so none of the executable's code runs. The
  // handle is null on failure, which each test asserts against.
  HMODULE handle = LoadLibraryExW(binaryPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle != nullptr) FreeLibrary(handle);
  }
};

// Returns a resource's raw bytes, or an empty string when none of that type and name exists.
// FindResourceW takes the name before the type.
std::string resourceText(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  return std::string(data, SizeofResource(module, found));
}

TEST(ExecutableResources, VersionInformation) {
  const std::wstring path = binaryPath();
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u) << "no version information in " << VELTRANO_BINARY;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  // The root query yields the fixed block. Each most-significant version word holds the major
  // number in its high half and the minor number in its low half, so 0x00010000 reads as 1.0.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);

  const struct {
    const wchar_t* key;
    const wchar_t* value;
  } strings[] = {
      {L"ProductName", L"VeltranoVPN"},
      {L"CompanyName", L"VeltranoVPN"},
      {L"FileDescription", L"VeltranoVPN"},
      {L"ProductVersion", L"1.0.0"},
      {L"FileVersion", L"1.0.0.0"},
  };
  for (const auto& expected : strings) {
    // The query is fixed to the string table keyed 040904B0, so strings stored under any other key
    // count as missing.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + expected.key;
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << "missing " << std::string(expected.key, expected.key + wcslen(expected.key));
    EXPECT_EQ(std::wstring(value), expected.value);
  }
}

TEST(ExecutableResources, ManifestAsksForNoElevation) {
  Module module;
  ASSERT_NE(module.handle, nullptr);
  // Type 24 is RT_MANIFEST. The check is textual, so each fragment must appear exactly as written,
  // quotes included.
  const std::string manifest = resourceText(module.handle, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  for (const char* part : {"level=\"asInvoker\"", ">true</dpiAware>", ">permonitorv2,system</dpiAwareness>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST(ExecutableResources, IconInSixSizes) {
  Module module;
  ASSERT_NE(module.handle, nullptr);
  // GRPICONDIR: reserved, type 1, count; then one 14-byte entry per image, width first (0 = 256).
  const std::string group = resourceText(module.handle, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u) << "no icon";
  // The count is the little-endian 16-bit value at bytes 4 and 5. With six images the group must
  // be exactly 6 + 14 × 6 = 90 bytes.
  const int count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<int> widths;
  for (int i = 0; i < count; ++i) {
    // An entry's first byte is its width. 256 does not fit in a byte and is stored as 0, so it is
    // mapped back. Order matters in the comparison.
    const int width = static_cast<unsigned char>(group[6 + 14 * i]);
    widths.push_back(width == 0 ? 256 : width);
  }
  EXPECT_EQ(widths, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
