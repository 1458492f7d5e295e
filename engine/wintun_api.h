// The documented C interface of wintun.dll, the layer-3 adapter driver's user-mode library,
// declared here as function types: the library is loaded at run time and its header is not part
// of this build.
#pragma once

#include <windows.h>
// After windows.h, whose types it uses.
#include <ifdef.h>

namespace veltrano::engine::wintun {

using AdapterHandle = struct Adapter*;
using SessionHandle = struct Session*;

// Ring capacities a session accepts: a power of two between 128 KiB and 64 MiB.
inline constexpr DWORD kMinRingCapacity = 0x20000;
inline constexpr DWORD kMaxRingCapacity = 0x4000000;
// The largest packet the rings carry.
inline constexpr DWORD kMaxIpPacketSize = 0xFFFF;

using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
// Null with ERROR_NO_MORE_ITEMS when the ring is empty, ERROR_HANDLE_EOF when the adapter is going
// away, ERROR_INVALID_DATA when the ring is corrupt.
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
// Null with ERROR_BUFFER_OVERFLOW when the ring is full, ERROR_HANDLE_EOF when the adapter is going
// away.
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

}  // namespace veltrano::engine::wintun
