// A wintun.dll for tests: the documented functions over in-memory rings, plus hooks through which
// a test plays the system side (packets arriving from the system, packets the engine sent).
#include <windows.h>
// After windows.h, whose types it uses.
#include <ifdef.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct State {
  std::mutex mu;
  std::wstring adapterName, tunnelType;
  bool adapterOpen = false, sessionOpen = false, guidRequested = false;
  DWORD capacity = 0;
  HANDLE readable = nullptr;                    // manual reset: set while `inbound` holds packets
  std::deque<std::vector<BYTE>> inbound;        // from the system, for the engine to receive
  std::vector<std::vector<BYTE>> held;          // received and not yet released
  std::deque<std::vector<BYTE>> outbound;       // sent by the engine
  std::vector<std::vector<BYTE>> allocated;     // allocated and not yet sent
  std::size_t sendLimit = SIZE_MAX;             // ring full beyond this many unsent-by-the-test packets
};

State& state() {
  static State s;
  return s;
}

int adapterToken, sessionToken;

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (std::wstring(name) == L"refused") {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  s.adapterName = name;
  s.tunnelType = tunnelType;
  s.guidRequested = requestedGuid != nullptr;
  s.adapterOpen = true;
  return &adapterToken;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.adapterOpen = false;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD capacity) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  s.capacity = capacity;
  s.sessionOpen = true;
  if (s.readable == nullptr) s.readable = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return &sessionToken;
}

__declspec(dllexport) void WINAPI WintunEndSession(void*) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sessionOpen = false;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) { return state().readable; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD* size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.inbound.empty()) {
    ResetEvent(s.readable);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  s.held.push_back(std::move(s.inbound.front()));
  s.inbound.pop_front();
  *size = static_cast<DWORD>(s.held.back().size());
  return s.held.back().data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::erase_if(s.held, [&](const std::vector<BYTE>& p) { return p.data() == packet; });
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.outbound.size() + s.allocated.size() >= s.sendLimit) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  s.allocated.emplace_back(size);
  return s.allocated.back().data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE* packet) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = std::find_if(s.allocated.begin(), s.allocated.end(),
                         [&](const std::vector<BYTE>& p) { return p.data() == packet; });
  if (it == s.allocated.end()) return;
  s.outbound.push_back(std::move(*it));
  s.allocated.erase(it);
}

// Test hooks.

// Forgets everything, as a freshly loaded library would have it.
__declspec(dllexport) void FakeWintunReset() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.adapterName.clear();
  s.tunnelType.clear();
  s.adapterOpen = s.sessionOpen = s.guidRequested = false;
  s.capacity = 0;
  s.inbound.clear();
  s.held.clear();
  s.outbound.clear();
  s.allocated.clear();
  s.sendLimit = SIZE_MAX;
  if (s.readable != nullptr) ResetEvent(s.readable);
}

// A packet from the system: the engine receives it next.
__declspec(dllexport) void FakeWintunArrive(const BYTE* data, DWORD size) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.inbound.emplace_back(data, data + size);
  SetEvent(s.readable);
}

// The oldest packet the engine sent, copied into `out`; its size, or 0 when none is waiting.
__declspec(dllexport) DWORD FakeWintunTakeSent(BYTE* out, DWORD capacity) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.outbound.empty()) return 0;
  std::vector<BYTE> p = std::move(s.outbound.front());
  s.outbound.pop_front();
  std::memcpy(out, p.data(), std::min<std::size_t>(p.size(), capacity));
  return static_cast<DWORD>(p.size());
}

__declspec(dllexport) void FakeWintunSetSendLimit(DWORD limit) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sendLimit = limit;
}

// What the engine made: the adapter's name and tunnel type, whether it asked for a fixed GUID,
// whether the adapter and the session are open, the session's capacity, and packets received but
// not released.
__declspec(dllexport) void FakeWintunDescribe(wchar_t* name, wchar_t* tunnelType, DWORD textCapacity, BOOL* guidRequested,
                                              BOOL* adapterOpen, BOOL* sessionOpen, DWORD* capacity, DWORD* unreleased) {
  State& s = state();
  std::lock_guard lock(s.mu);
  lstrcpynW(name, s.adapterName.c_str(), static_cast<int>(textCapacity));
  lstrcpynW(tunnelType, s.tunnelType.c_str(), static_cast<int>(textCapacity));
  *guidRequested = s.guidRequested;
  *adapterOpen = s.adapterOpen;
  *sessionOpen = s.sessionOpen;
  *capacity = s.capacity;
  *unreleased = static_cast<DWORD>(s.held.size());
}

}  // extern "C"
