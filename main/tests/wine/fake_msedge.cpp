// Test double of msedge.exe for the desktop shell under Wine: appends its command line (after the
// program name) as one line to the file VELTRANO_FAKE_EDGE_RECORD names, then stays, as a window
// does, until a file of that name with ".close" added appears; at most a minute.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

// The command line without the program's own name, which CreateProcess may have quoted.
std::wstring arguments() {
  std::wstring line = ::GetCommandLineW();
  size_t end = line[0] == L'"' ? line.find(L'"', 1) + 1 : line.find(L' ');
  if (end == std::wstring::npos || end >= line.size()) return L"";
  return line.substr(end + 1);
}

}  // namespace

int main() {
  std::wstring record = variable(L"VELTRANO_FAKE_EDGE_RECORD");
  if (record.empty()) return 2;
  std::wstring line = arguments() + L"\n";
  int size = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(size_t(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), int(line.size()), utf8.data(), size, nullptr, nullptr);
  if (FILE* file = ::_wfopen(record.c_str(), L"ab")) {
    std::fwrite(utf8.data(), 1, utf8.size(), file);
    std::fclose(file);
  }
  const std::wstring closed = record + L".close";
  for (int waited = 0; waited < 600; ++waited) {
    if (::GetFileAttributesW(closed.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    ::Sleep(100);
  }
  return 1;
}
