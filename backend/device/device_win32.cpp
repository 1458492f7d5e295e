// The machine's own answers on Windows: version numbers, host name and the adapter list.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "device/network_interfaces.h"
#include "device/windows_sources.h"
#include "platform/command_executor.h"
#include "platform/win32_text.h"
#include "platform/winsock.h"

namespace veltrano::device {

namespace {

// RtlGetVersion reports the real version, unaffected by the manifest's compatibility entries.
std::string reportedVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is mapped into every Windows process, so GetModuleHandleW finds it without loading
  // anything. Every failed step here returns an empty string, which means no version was reported.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "";
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return "";
  OSVERSIONINFOW v{};
  // The structure size must be set before the call. A non-zero status returned by the call means
  // failure.
  v.dwOSVersionInfoSize = sizeof v;
  if (fn(&v) != 0) return "";
  return formatWindowsVersion(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

std::string hostName() {
  // The buffer holds the longest computer name plus its terminator, and size goes in as the buffer
  // length.
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return "";
  return platform::narrow(name);
}

}  // namespace

// The sources are built afresh on each call, with the version and host name read now.
std::shared_ptr<SystemSources> systemSources() {
  return windowsSources(platform::systemCommandExecutor(), reportedVersion(), hostName());
}

core::Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  // WSAAddressToStringA below needs Winsock started.
  if (auto started = platform::startWinsock(); !started) return core::failWrap("start Winsock", started.error());
  // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the API writes the needed size back into size, and
  // the next pass resizes to it, for at most three tries. For example, if 20000 bytes are needed,
  // the second pass uses 20000.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // AF_UNSPEC lists both IPv4 and IPv6 addresses. Anycast, multicast and DNS server entries are
    // skipped.
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Any other result, including a third overflow, fails with the numeric code.
  if (rc != NO_ERROR) return core::failf("GetAdaptersAddresses: error {}", rc);
  std::vector<NetworkInterface> out;
  // The adapters form a linked list inside buffer, so buffer must stay alive while they are read.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    // An adapter is up when it is operationally up, and only the software loopback type counts as
    // loopback.
    NetworkInterface nic{platform::narrow(a->FriendlyName), a->OperStatus == IfOperStatusUp,
                         a->IfType == IF_TYPE_SOFTWARE_LOOPBACK, {}};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      char text[INET6_ADDRSTRLEN] = {};
      DWORD length = sizeof text;
      // Addresses that fail to convert to text are skipped, and the rest of the list is still
      // returned.
      if (WSAAddressToStringA(u->Address.lpSockaddr, static_cast<DWORD>(u->Address.iSockaddrLength), nullptr, text,
                              &length) == 0) {
        nic.addresses.emplace_back(text);
      }
    }
    out.push_back(std::move(nic));
  }
  return out;
}

}  // namespace veltrano::device
