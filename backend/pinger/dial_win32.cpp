/*
 * Provides resolve and connectWithin on Windows with Winsock. resolve runs GetAddrInfoExW in
 * overlapped mode and waits on a manual-reset event for the time left. On timeout it cancels the
 * lookup and still waits for it, so the stack-held OVERLAPPED and result pointer stay valid until
 * it ends. connectWithin starts Winsock, optionally pins the socket to a named interface with
 * bindToInterface, switches it to non-blocking and waits with select.
 */
#include "dial.h"

#include <windows.h>
// After winsock2.h (through dial.h), whose types they use.
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>

#include "platform/win32_text.h"
#include "platform/winsock.h"

// In ws2_32 since Windows 8 but not declared by MinGW-w64's headers.
extern "C" {
INT WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

namespace veltrano::pinger {

namespace {

// Milliseconds from now to `deadline`, 0 when it has passed.
DWORD millisecondsLeft(Clock::time_point deadline) {
  // Zero or negative remainders map to 0, which the callers treat as no time left; 250.7 ms left
  // gives 250.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// IP_UNICAST_IF wants the index in network order for IPv4 and in host order for IPv6.
core::Status bindToInterface(SOCKET s, int family, const std::string& throughInterface) {
  // The name is widened to UTF-16 and looked up as an interface alias, then its LUID as an index;
  // either step failing gives the same error.
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (ConvertInterfaceAliasToLuid(platform::widen(throughInterface).c_str(), &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return core::fail("no such interface");
  }
  const DWORD value = family == AF_INET6 ? index : htonl(index);
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = family == AF_INET6 ? IPV6_UNICAST_IF : IP_UNICAST_IF;
  if (setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return core::fail(platform::systemErrorText(WSAGetLastError()));
  }
  return {};
}

// Deleter for the unique_ptr holding the lookup's event, so the handle is closed on every return
// from resolve.
struct EventCloser {
  void operator()(HANDLE event) const { CloseHandle(event); }
};

struct SocketCloser {
  SOCKET socket;
  ~SocketCloser() { closesocket(socket); }
};

}  // namespace

// GetAddrInfoExW runs asynchronously so that the wait for it can be bounded.
core::Result<std::vector<Endpoint>> resolve(const std::string& host, int port, Clock::time_point deadline) {
  // Every resolve failure reads "lookup <host>: <reason>", and kind marks timeouts with kTimedOut
  // for connectOnce to recognise.
  auto failed = [&host](std::string reason, const core::ErrorKind* kind = nullptr) {
    return core::fail(core::wrap("lookup " + host, core::Error(std::move(reason), kind)));
  };
  if (auto started = platform::startWinsock(); !started) return failed(started.error().text());
  // Manual reset, initially unsignalled: once the lookup completes the event stays set, so the
  // second wait after a cancel returns as soon as the lookup has ended.
  std::unique_ptr<void, EventCloser> done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return failed(platform::systemErrorText(GetLastError()));
  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.get();
  ADDRINFOEXW* found = nullptr;
  HANDLE lookup = nullptr;
  std::wstring name = platform::widen(host);
  std::wstring service = std::to_wstring(port);
  int rc = GetAddrInfoExW(name.c_str(), service.c_str(), NS_ALL, nullptr, &hints, &found, nullptr, &overlapped,
                          nullptr, &lookup);
  // Any code other than WSA_IO_PENDING is the lookup's final result, given at once, and goes
  // straight to the checks below.
  if (rc == WSA_IO_PENDING) {
    if (WaitForSingleObject(done.get(), millisecondsLeft(deadline)) == WAIT_TIMEOUT) {
      // Cancelled or not, the lookup must end before `overlapped` and `found` go out of scope.
      GetAddrInfoExCancel(&lookup);
      WaitForSingleObject(done.get(), INFINITE);
      // The list is freed only when the lookup, despite the cancel, ended successfully with one.
      if (GetAddrInfoExOverlappedResult(&overlapped) == NO_ERROR && found != nullptr) FreeAddrInfoExW(found);
      return failed("i/o timeout", &kTimedOut);
    }
    rc = GetAddrInfoExOverlappedResult(&overlapped);
  }
  // Both codes get the same text that EAI_NONAME gets on Linux.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return failed("no such host");
  if (rc != NO_ERROR) return failed(platform::systemErrorText(static_cast<DWORD>(rc)));
  std::vector<Endpoint> endpoints;
  // MinGW-w64 declares ai_next with a struct tag of another spelling than ADDRINFOEXW's own.
  for (ADDRINFOEXW* ai = found; ai != nullptr; ai = reinterpret_cast<ADDRINFOEXW*>(ai->ai_next)) {
    // An address too long for the endpoint's storage is skipped rather than copied past its end.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
    e.length = static_cast<int>(ai->ai_addrlen);
    endpoints.push_back(e);
  }
  if (found != nullptr) FreeAddrInfoExW(found);
  return endpoints;
}

// select() rather than WSAPoll: WSAPoll of older Windows versions never reports a refused connection.
core::Status connectWithin(const Endpoint& endpoint, Clock::time_point deadline, const std::string& throughInterface) {
  if (auto started = platform::startWinsock(); !started) return core::failWrap("socket", started.error());
  SOCKET s = WSASocketW(endpoint.address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::failf("socket: {}", platform::systemErrorText(WSAGetLastError()));
  SocketCloser closer{s};
  if (!throughInterface.empty()) {
    if (auto bound = bindToInterface(s, endpoint.address.ss_family, throughInterface); !bound) {
      return core::failWrap("bind to " + throughInterface, bound.error());
    }
  }
  // A socket is blocking by default; FIONBIO makes connect return WSAEWOULDBLOCK instead of
  // waiting.
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    return core::failf("socket: {}", platform::systemErrorText(WSAGetLastError()));
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) return {};
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    // A failed attempt is reported in the exception set and a finished one in the write set;
    // either ends the wait.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    DWORD left = millisecondsLeft(deadline);
    // Remaining milliseconds split for timeval: 1500 ms gives {1, 500000}. Winsock ignores
    // select's first argument, hence 0, and no time left counts as a timeout without calling it.
    timeval limit{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    int n = left > 0 ? select(0, nullptr, &writable, &failed, &limit) : 0;
    if (n == 0) return core::fail(core::Error("i/o timeout", &kTimedOut));
    if (n == SOCKET_ERROR) return core::failf("connect: {}", platform::systemErrorText(WSAGetLastError()));
    int len = sizeof err;
    // For a refused attempt SO_ERROR holds the refusal code, turned into text below; 0 means the
    // connection completed.
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err == 0) return {};
  }
  return core::failf("connect: {}", platform::systemErrorText(static_cast<DWORD>(err)));
}

}  // namespace veltrano::pinger
