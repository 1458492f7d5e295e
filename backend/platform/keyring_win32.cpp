#include "keyring.h"

#include <windows.h>
#include <wincred.h>

#include <vector>

namespace veltrano::platform {

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

core::Error lastError(std::string_view what) {
  DWORD code = GetLastError();
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : fmt::format("error {}", code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return core::Error::format("{}: {}", what, message);
}

// Generic credentials with the target name "<service>:<account>", the account as user name and
// the secret's bytes as the credential blob, persisted for the local machine.
class CredentialManagerKeyring final : public Keyring {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    std::wstring target = widen(fmt::format("{}:{}", service, account));
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      if (GetLastError() == ERROR_NOT_FOUND) return std::unexpected(core::Error("secret not found", &kSecretNotFound));
      return core::fail(lastError("CredRead"));
    }
    std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return secret;
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::wstring target = widen(fmt::format("{}:{}", service, account));
    std::wstring user = widen(account);
    std::vector<BYTE> blob(secret.begin(), secret.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    bool ok = CredWriteW(&cred, 0);
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return core::fail(lastError("CredWrite"));
    return {};
  }
};

}  // namespace

core::Result<std::shared_ptr<Keyring>> systemKeyring() { return std::make_shared<CredentialManagerKeyring>(); }

}  // namespace veltrano::platform
