#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/console.h"

namespace veltrano::platform {

namespace {

bool leadsNowhere(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// Points the C runtime's descriptor `fd` (and so `stream`) and the process's standard handle
// `which` at the attached console.
void pointAtConsole(DWORD which, int fd, FILE* stream) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
  if (opened < 0) {
    ::CloseHandle(console);
    return;
  }
  // The descriptor gets a duplicate of the handle; the standard handle is that duplicate, which
  // lives as long as the descriptor.
  if (::_dup2(opened, fd) == 0) ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  ::_close(opened);
  std::clearerr(stream);
}

}  // namespace

void attachParentConsole() {
  bool output = leadsNowhere(STD_OUTPUT_HANDLE);
  bool error = leadsNowhere(STD_ERROR_HANDLE);
  if ((!output && !error) || !::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (output) pointAtConsole(STD_OUTPUT_HANDLE, 1, stdout);
  if (error) pointAtConsole(STD_ERROR_HANDLE, 2, stderr);
}

}  // namespace veltrano::platform
