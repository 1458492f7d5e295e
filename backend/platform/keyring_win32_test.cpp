#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include "platform/keyring.h"

namespace veltrano::platform {
namespace {

// Against the Credential Manager of the machine the test runs on (under Wine, its prefix's).
TEST(CredentialManagerKeyring, WritesReadsReplacesAndDeletedIsMissing) {
  auto keyring = systemKeyring().value();
  const std::string account = "veltrano-test-" + std::to_string(GetCurrentProcessId());
  auto missing = keyring->get("VeltranoVPN", account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kSecretNotFound)) << missing.error().text();

  struct Step {
    std::string secret;
  } steps[] = {{"first"},
               {std::string("bytes\0with\xffnul", 14)},
               {"s\xc3\xa9"
                "cret, replaced"}};
  for (const auto& s : steps) {
    ASSERT_TRUE(keyring->set("VeltranoVPN", account, s.secret));
    EXPECT_EQ(keyring->get("VeltranoVPN", account).value(), s.secret);
  }
  ASSERT_TRUE(keyring->set("VeltranoVPN", account + "-other", "other"));
  EXPECT_EQ(keyring->get("VeltranoVPN", account + "-other").value(), "other");
  EXPECT_EQ(keyring->get("VeltranoVPN", account).value(), steps[2].secret);

  // The credential is the generic one named "<service>:<account>", with the account as user name.
  PCREDENTIALW cred = nullptr;
  std::wstring target = L"VeltranoVPN:" + std::wstring(account.begin(), account.end());
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(std::wstring(cred->UserName), std::wstring(account.begin(), account.end()));
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  CredFree(cred);

  for (const auto& name : {account, account + "-other"}) {
    std::wstring t = L"VeltranoVPN:" + std::wstring(name.begin(), name.end());
    ASSERT_TRUE(CredDeleteW(t.c_str(), CRED_TYPE_GENERIC, 0));
    auto gone = keyring->get("VeltranoVPN", name);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(kSecretNotFound)) << gone.error().text();
  }
}

}  // namespace
}  // namespace veltrano::platform
