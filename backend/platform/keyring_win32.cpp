/*
 * Implements the Windows key store on the Credential Manager. systemKeyring returns a
 * CredentialManagerKeyring whose get and set read and write one generic credential per service and
 * account. Failures are reported with GetLastError's text, and only ERROR_NOT_FOUND on read
 * becomes kSecretNotFound.
 */
#include "keyring.h"

#include <windows.h>
#include <wincred.h>

#include <vector>

#include "platform/win32_text.h"

namespace veltrano::platform {

namespace {

core::Error lastError(std::string_view what) {
  return core::Error::format("{}: {}", what, systemErrorText(GetLastError()));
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
    // The blob is taken as raw bytes with its stored size, so secrets holding NUL or non-UTF-8
    // bytes come back unchanged. CredFree releases the buffer CredReadW allocated.
    std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    CredFree(cred);
    return secret;
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::wstring target = widen(fmt::format("{}:{}", service, account));
    std::wstring user = widen(account);
    // The secret is copied into a writable buffer because CredentialBlob is a non-const pointer.
    // The copy is zeroed after the write, whether or not it succeeded.
    std::vector<BYTE> blob(secret.begin(), secret.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Writing a generic credential under an existing target name replaces the stored one, which
    // gives set its replacing behaviour.
    bool ok = CredWriteW(&cred, 0);
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return core::fail(lastError("CredWrite"));
    return {};
  }
};

}  // namespace

core::Result<std::shared_ptr<Keyring>> systemKeyring() { return std::make_shared<CredentialManagerKeyring>(); }

}  // namespace veltrano::platform
