/*
 * Loads wintun.dll by hand, creates an adapter with a session on it, and exposes the session as a
 * TunDevice. Reads and writes share a reader-writer lock and use the session only while it is
 * open. close() takes the lock exclusively to end the session, close the adapter and free the
 * library, once. A manual-reset closing event wakes blocked readers and is also handed out with
 * the read event for outside waiters.
 */
#include "engine/tun_wintun.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "engine/wintun_api.h"

namespace veltrano::engine {

namespace {

namespace fs = std::filesystem;

// Room for about 4 MiB of packets each way.
constexpr DWORD kRingCapacity = 0x400000;

// FormatMessageA allocates the text, which is freed with LocalFree. If there is no text, it falls
// back to "error N". Trailing CR, LF and periods are trimmed, so a message ending in ".\r\n" loses
// all three.
std::string systemText(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n != 0 ? std::string(text, n) : fmt::format("error {}", code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// When the path does not fit, GetModuleFileNameW fills the whole buffer, so the loop doubles the
// buffer (260, 520, ...) until it does. A return of 0 yields an empty path, which skips the local
// candidates.
fs::path executableDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

// exists() takes an error_code so that a filesystem error skips the candidate instead of throwing.
// LOAD_WITH_ALTERED_SEARCH_PATH resolves the DLL's own dependencies from its folder.
HMODULE loadLibrary() {
  fs::path dir = executableDirectory();
  if (!dir.empty()) {
    for (const fs::path& candidate : {dir / "wintun.dll", dir / "build" / "bin" / "wintun.dll"}) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
      if (HMODULE lib = LoadLibraryExW(candidate.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return lib;
    }
  }
  return LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Keeps resolving after a failure so that every pointer is set, but records only the first missing
// name.
template <typename Fn>
bool resolve(HMODULE lib, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

struct Api {
  HMODULE lib = nullptr;
  wintun::CreateAdapterFn createAdapter = nullptr;
  wintun::CloseAdapterFn closeAdapter = nullptr;
  wintun::StartSessionFn startSession = nullptr;
  wintun::EndSessionFn endSession = nullptr;
  wintun::GetReadWaitEventFn readWaitEvent = nullptr;
  wintun::ReceivePacketFn receive = nullptr;
  wintun::ReleaseReceivePacketFn release = nullptr;
  wintun::AllocateSendPacketFn allocate = nullptr;
  wintun::SendPacketFn send = nullptr;

  // An empty string means success. If any function is missing, the library is freed and lib is
  // reset to null.
  std::string load() {
    lib = loadLibrary();
    if (lib == nullptr) return "failed to load wintun.dll: " + systemText(GetLastError());
    std::string missing;
    resolve(lib, "WintunCreateAdapter", createAdapter, missing);
    resolve(lib, "WintunCloseAdapter", closeAdapter, missing);
    resolve(lib, "WintunStartSession", startSession, missing);
    resolve(lib, "WintunEndSession", endSession, missing);
    resolve(lib, "WintunGetReadWaitEvent", readWaitEvent, missing);
    resolve(lib, "WintunReceivePacket", receive, missing);
    resolve(lib, "WintunReleaseReceivePacket", release, missing);
    resolve(lib, "WintunAllocateSendPacket", allocate, missing);
    resolve(lib, "WintunSendPacket", send, missing);
    if (missing.empty()) return {};
    FreeLibrary(lib);
    lib = nullptr;
    return "wintun.dll has no " + missing;
  }
};

// Two passes: the first measures the wide length and the second converts. Empty input gives an
// empty string.
std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class WintunDevice final : public TunDevice {
 public:
  // The read-wait event is fetched once from the session and is not closed here.
  WintunDevice(Api api, wintun::AdapterHandle adapter, wintun::SessionHandle session, HANDLE closing,
               std::string name, int mtu)
      : api_(api),
        adapter_(adapter),
        session_(session),
        readable_(api.readWaitEvent(session)),
        closing_(closing),
        name_(std::move(name)),
        mtu_(mtu) {}

  // close() runs first, so its SetEvent still has a valid handle and the session is ended if still
  // open. The closing event is then released.
  ~WintunDevice() override {
    close();
    CloseHandle(closing_);
  }

  std::string name() const override { return name_; }
  int mtu() const override { return mtu_; }

  // Only WAIT_OBJECT_0 (the read event) loops back to read. The closing event stays signalled
  // because it is manual-reset, so every later read returns 0 as well.
  std::size_t read(std::span<Packet> slots) override {
    for (;;) {
      const auto filled = read_ready(slots);
      if (!filled) return 0;
      if (*filled > 0) return *filled;
      HANDLE events[] = {readable_, closing_};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;
    }
  }

  std::optional<WaitFds> wait_fds() const override { return WaitFds{readable_, closing_}; }

  std::optional<std::size_t> read_ready(std::span<Packet> slots) override {
    // Held across receive and release so that close() cannot end the session while a packet is in
    // use.
    std::shared_lock lock(mu_);
    if (session_ == nullptr) return std::nullopt;
    std::size_t filled = 0;
    while (filled < slots.size()) {
      DWORD size = 0;
      BYTE* packet = api_.receive(session_, &size);
      if (packet == nullptr) {
        // Anything but an empty ring (the adapter going away, a corrupt ring) ends the device once
        // what was read is handed over.
        if (GetLastError() != ERROR_NO_MORE_ITEMS && filled == 0) return std::nullopt;
        break;
      }
      // A packet larger than its slot cannot be delivered whole and is dropped.
      if (size <= slots[filled].size) {
        std::memcpy(slots[filled].data, packet, size);
        slots[filled].size = size;
        ++filled;
      }
      // Released whether it was copied or dropped.
      api_.release(session_, packet);
    }
    return filled;
  }

  void write(std::span<const Packet> packets) override {
    std::shared_lock lock(mu_);
    if (session_ == nullptr) return;
    for (const Packet& p : packets) {
      if (p.size == 0 || p.size > wintun::kMaxIpPacketSize) continue;
      // A full ring drops the packet, as a congested link would; the sender's protocol recovers.
      BYTE* slot = api_.allocate(session_, static_cast<DWORD>(p.size));
      if (slot == nullptr) continue;
      std::memcpy(slot, p.data, p.size);
      api_.send(session_, slot);
    }
  }

  // A repeated close finds session_ null and returns, so the library is freed only once.
  void close() override {
    // Wakes a blocked read first, so that the exclusive lock below is not held up by it.
    SetEvent(closing_);
    std::unique_lock lock(mu_);
    if (session_ == nullptr) return;
    api_.endSession(session_);
    session_ = nullptr;
    api_.closeAdapter(adapter_);
    adapter_ = nullptr;
    FreeLibrary(api_.lib);
  }

 private:
  // A copy of the loaded table. close() frees its library.
  const Api api_;
  // Shared by reads and writes, exclusive for closing: the session ends only when none uses it.
  std::shared_mutex mu_;
  wintun::AdapterHandle adapter_;
  wintun::SessionHandle session_;  // null once closed; guarded by mu_
  const HANDLE readable_;
  const HANDLE closing_;
  const std::string name_;
  const int mtu_;
};

}  // namespace

// On each failure, what was already acquired is undone in reverse order before the error is
// returned.
std::expected<std::unique_ptr<TunDevice>, std::string> create_wintun_tun(const std::string& name, int mtu) {
  Api api;
  if (std::string err = api.load(); !err.empty()) return std::unexpected(err);
  std::wstring wideName = widen(name);
  wintun::AdapterHandle adapter = api.createAdapter(wideName.c_str(), kWintunTunnelType, nullptr);
  if (adapter == nullptr) {
    std::string err = "create adapter " + name + ": " + systemText(GetLastError());
    FreeLibrary(api.lib);
    return std::unexpected(err);
  }
  wintun::SessionHandle session = api.startSession(adapter, kRingCapacity);
  // Manual-reset and initially unsignalled; created only once a session exists.
  HANDLE closing = session != nullptr ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (session == nullptr || closing == nullptr) {
    std::string err = "start session on " + name + ": " + systemText(GetLastError());
    if (session != nullptr) api.endSession(session);
    api.closeAdapter(adapter);
    FreeLibrary(api.lib);
    return std::unexpected(err);
  }
  return std::make_unique<WintunDevice>(api, adapter, session, closing, name, mtu);
}

}  // namespace veltrano::engine
