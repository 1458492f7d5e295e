#include <windows.h>

#include <memory>

#include "log_file.h"
#include "platform/win32_text.h"

namespace veltrano::logger {

namespace fs = std::filesystem;

namespace {

core::Error openError(const fs::path& path, std::string_view reason) {
  return core::Error::format("open {}: {}", platform::narrow(path.native()), reason);
}

// CreateFileW of `path` that opens a reparse point at the path itself rather than what it leads to,
// then checks that what was opened is a regular file with no other name. Others may read, append
// to, rename and delete the file while it is open, as on Linux.
core::Result<HANDLE> openRegularFile(const fs::path& path, DWORD access, DWORD disposition) {
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return core::fail(openError(path, platform::systemErrorText(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  std::string refusal;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    refusal = "not a regular file";
  } else if (!GetFileInformationByHandle(file, &info)) {
    refusal = platform::systemErrorText(GetLastError());
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    refusal = "not a regular file";
  } else if (info.nNumberOfLinks != 1) {
    refusal = fmt::format("the file has {} names", info.nNumberOfLinks);
  }
  if (refusal.empty()) return file;
  CloseHandle(file);
  return core::fail(openError(path, refusal));
}

}  // namespace

// The handle may also write in place, which cutting the file needs; appends name the end of the file
// as their offset, which Windows makes the same atomic append as a handle opened for appending only.
core::Result<LogFile> LogFile::openForAppending(const fs::path& path) {
  auto file = openRegularFile(path, FILE_APPEND_DATA | FILE_WRITE_DATA, OPEN_ALWAYS);
  if (!file) return std::unexpected(file.error());
  return LogFile(*file);
}

void LogFile::close() {
  if (native_ != kClosed) CloseHandle(native_);
  native_ = kClosed;
}

void LogFile::append(std::string_view text) {
  OVERLAPPED atEnd{};
  atEnd.Offset = 0xFFFFFFFF;
  atEnd.OffsetHigh = 0xFFFFFFFF;
  DWORD written = 0;
  WriteFile(native_, text.data(), static_cast<DWORD>(text.size()), &written, &atEnd);
}

core::Status LogFile::truncate() {
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(native_, FileEndOfFileInfo, &end, sizeof end)) {
    return core::fail(core::Error(platform::systemErrorText(GetLastError())));
  }
  return {};
}

core::Result<std::string> readLogFile(const fs::path& path) {
  auto file = openRegularFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<void, decltype(&CloseHandle)> closer(*file, &CloseHandle);
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(*file, buf, sizeof buf, &n, nullptr)) {
      return core::fail(core::Error(platform::systemErrorText(GetLastError())));
    }
    if (n == 0) return text;
    text.append(buf, n);
  }
}

core::Status settleLogDirectory(const fs::path& dir) {
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return core::fail(core::Error(platform::systemErrorText(GetLastError())));
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return core::fail("a link or reparse point");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return core::fail("not a directory");
  return {};
}

}  // namespace veltrano::logger
