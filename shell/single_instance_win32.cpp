// The key is a named mutex of this user in this logon session ("Local\\"); its holder listens on a
// named pipe of the same name. Both carry an access list naming this user alone, so no other user
// can open them. A later launch finds the mutex taken, connects to the pipe, checks that the pipe's
// server runs as the same user, sends its arguments as one message and waits for the one-byte
// answer. The holder keeps a spare instance of the pipe open at all times, so a launch always finds
// one while it answers another.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/process_log.h"
#include "platform/win32_process.h"
#include "platform/win32_text.h"
#include "single_instance.h"

namespace veltrano::shell {

namespace {

constexpr DWORD kLaunchBytes = 64 * 1024;
constexpr DWORD kAnswerWaitMs = 10000;

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The SID of the user `process` runs as, as an SDDL string ("S-1-5-21-…"); empty when unknown.
std::wstring userSidOf(HANDLE process) {
  platform::Handle token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, token.out())) return {};
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) return {};
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return text;
}

std::wstring ownSid() {
  static const std::wstring sid = userSidOf(::GetCurrentProcess());
  return sid;
}

bool runsAsThisUser(DWORD pid) {
  platform::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.get()) return false;
  std::wstring sid = userSidOf(process.get());
  return !sid.empty() && sid == ownSid();
}

// The name of the key's mutex and pipe: the key, this user's SID and this logon session.
std::wstring keyName(const std::string& key) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return platform::widen(key) + L"-" + ownSid() + L"-" + std::to_wstring(session);
}

std::wstring pipeName(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

// Runs `make` with security attributes that let this user alone open the object.
template <typename Make>
HANDLE withOwnAccessList(Make make) {
  std::wstring sddl = L"D:P(A;;GA;;;" + ownSid() + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  return make(&attributes);
}

// A new instance of the key's pipe, or INVALID_HANDLE_VALUE.
HANDLE createInstance(const std::wstring& pipe) {
  HANDLE made = withOwnAccessList([&](SECURITY_ATTRIBUTES* attributes) {
    return ::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kLaunchBytes, kLaunchBytes, 0, attributes);
  });
  return made ? made : INVALID_HANDLE_VALUE;
}

using Holder = SingleInstance::Holder;

// Sends this launch to the holder and waits (bounded) for its answer.
core::Result<Holder> handOver(const std::wstring& name, const std::vector<std::string>& args) {
  if (!::WaitNamedPipeW(name.c_str(), 2000)) return Holder::absent;
  platform::Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe.get()) return ::GetLastError() == ERROR_ACCESS_DENIED ? Holder::foreign : Holder::absent;
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server) || !runsAsThisUser(server)) return Holder::foreign;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);

  std::error_code ec;
  std::string launch = nlohmann::json{{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}}.dump();
  platform::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto transfer = [&](bool write, void* data, DWORD size) {
    OVERLAPPED io{};
    io.hEvent = done.get();
    ::ResetEvent(done.get());
    BOOL started = write ? ::WriteFile(pipe.get(), data, size, nullptr, &io) : ::ReadFile(pipe.get(), data, size, nullptr, &io);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(done.get(), kAnswerWaitMs) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe.get(), &io);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe.get(), &io, &ignored, TRUE);
      return false;
    }
    DWORD moved = 0;
    return ::GetOverlappedResult(pipe.get(), &io, &moved, FALSE) && moved == size;
  };
  char ack = 0;
  if (!transfer(true, launch.data(), DWORD(launch.size())) || !transfer(false, &ack, 1)) {
    return core::fail("single-instance lock: the running instance did not answer");
  }
  return Holder::handedOver;
}

}  // namespace

struct SingleInstance::Hold {
  platform::Handle mutex;  // the key, held while this process runs
  std::wstring pipe;
  HANDLE listening;  // the instance the listener waits on; the listener's alone
  std::atomic<bool> stopping{false};
};

core::Result<SingleInstance::Holder> SingleInstance::tryKey(const std::string& key,
                                                            const std::vector<std::string>& args,
                                                            std::function<void()>& onSecondLaunch,
                                                            std::unique_ptr<SingleInstance>* made) {
  if (ownSid().empty()) return core::fail("single-instance lock: cannot tell this process's user");
  const std::wstring name = keyName(key);
  platform::Handle mutex(withOwnAccessList([&](SECURITY_ATTRIBUTES* attributes) {
    return ::CreateMutexW(attributes, FALSE, (L"Local\\" + name).c_str());
  }));
  DWORD err = ::GetLastError();
  if (mutex.get() && err != ERROR_ALREADY_EXISTS) {
    HoldPtr hold(new Hold());
    hold->mutex = std::move(mutex);
    hold->pipe = pipeName(name);
    hold->listening = createInstance(hold->pipe);
    if (hold->listening == INVALID_HANDLE_VALUE) {
      return core::failf("single-instance lock: {}", platform::systemErrorText(::GetLastError()));
    }
    made->reset(new SingleInstance(std::move(hold), std::move(onSecondLaunch)));
    return Holder::taken;
  }
  if (!mutex.get() && err != ERROR_ACCESS_DENIED) {
    return core::failf("single-instance lock: {}", platform::systemErrorText(err));
  }
  // Another user's object of this name cannot be opened: it holds nothing of ours. The holder's
  // pipe may not be there yet or be gone: then it is absent for this try.
  return mutex.get() ? handOver(pipeName(name), args) : core::Result<Holder>(Holder::foreign);
}

void SingleInstance::HoldDeleter::operator()(Hold* hold) const { delete hold; }

SingleInstance::~SingleInstance() {
  if (!hold_) return;
  // A connection of our own ends the listener's wait; it sees `stopping` and ends.
  hold_->stopping = true;
  platform::Handle wake(::CreateFileW(hold_->pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  listener_.join();
}

void SingleInstance::serve() {
  HANDLE pipe = hold_->listening;
  for (;;) {
    bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (hold_->stopping) break;
    // The next instance first, so the name stays taken while this launch is answered.
    HANDLE next = createInstance(hold_->pipe);
    if (connected) {
      // The launch's arguments and directory are read and not used: a second launch only shows us.
      std::string launch(kLaunchBytes, '\0');
      DWORD read = 0;
      if (::ReadFile(pipe, launch.data(), kLaunchBytes, &read, nullptr)) {
        onSecondLaunch_();
        DWORD written = 0;
        ::WriteFile(pipe, "1", 1, &written, nullptr);
        ::FlushFileBuffers(pipe);
      }
    }
    ::DisconnectNamedPipe(pipe);
    ::CloseHandle(pipe);
    pipe = next;
    if (pipe == INVALID_HANDLE_VALUE) {
      core::plog::error("Single-instance lock: cannot keep listening for later launches");
      return;
    }
  }
  ::DisconnectNamedPipe(pipe);
  ::CloseHandle(pipe);
}

}  // namespace veltrano::shell
