#include "private_files.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "platform/win32_process.h"
#include "platform/win32_text.h"

namespace veltrano::storage {

namespace {

core::Error lastErrorOf(std::string_view what, const std::filesystem::path& path) {
  return core::Error::format("{} {}: {}", what, path.string(), platform::systemErrorText(GetLastError()));
}

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// The user this process runs as, as an SDDL SID string ("S-1-5-21-…").
core::Result<std::wstring> currentUserSid() {
  platform::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    return core::failf("OpenProcessToken: {}", platform::systemErrorText(GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
    return core::failf("GetTokenInformation: {}", platform::systemErrorText(GetLastError()));
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    return core::failf("ConvertSidToStringSid: {}", platform::systemErrorText(GetLastError()));
  }
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return std::wstring(text);
}

}  // namespace

// The engine's files inherit the access list of the directory they are made in.
rocksdb::Env* privateEnv() { return rocksdb::Env::Default(); }

// A protected access list ("P": nothing inherited from above) with one entry: full control for the
// user, inherited by every file and directory made inside ("OICI").
core::Result<bool> makePrivateDirectory(const std::filesystem::path& path) {
  auto sid = currentUserSid();
  if (!sid) return core::failWrap(fmt::format("mkdir {}", path.string()), sid.error());
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return core::fail(lastErrorOf("mkdir", path));
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return core::fail(lastErrorOf("mkdir", path));
}

}  // namespace veltrano::storage
