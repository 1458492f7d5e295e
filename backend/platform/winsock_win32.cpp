/*
 * Starts Winsock once per process and keeps the first WSAStartup result in a static whose
 * initialization is thread-safe.
 */
#include <winsock2.h>

#include "platform/win32_text.h"
#include "platform/winsock.h"

namespace veltrano::platform {

core::Status startWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return core::fail(systemErrorText(static_cast<DWORD>(started)));
  return {};
}

}  // namespace veltrano::platform
