// The store on Windows: its key in the Credential Manager, its directories' access lists, and a
// killed writer.

#include <windows.h>
#include <aclapi.h>
#include <wincred.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/win32_process.h"
#include "platform/win32_text.h"
#include "storage.h"
#include "storage/tests/storage_fixture.h"

namespace veltrano::storage {
namespace {

struct LocalFreeOnExit {
  void operator()(void* p) const { LocalFree(p); }
};

// The user this test runs as.
std::unique_ptr<unsigned char[]> currentUser() {
  platform::Handle token;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()));
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size));
  return buffer;
}

// Whom the entries of the access list of `path` name.
struct AccessList {
  int user = 0;    // entries for the user this test runs as
  int system = 0;  // entries for the local system account
  int others = 0;  // entries for anyone else
};

AccessList accessListOf(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  AccessList list;
  DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (error != ERROR_SUCCESS) return list;
  std::unique_ptr<void, LocalFreeOnExit> owned(descriptor);
  auto user = currentUser();
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, userSid)) {
      ++list.user;
    } else if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      ++list.system;
    } else {
      ++list.others;
    }
  }
  return list;
}

// Without a keyring of the tests the store key is the Credential Manager's generic credential
// "VeltranoVPN:<account>": the account as its user name, kept for the local machine, its secret
// the standard Base64 text of the key the values are sealed with.
TEST_F(StorageTest, StoreKeyIsAGenericCredential) {
  std::wstring target = platform::widen(fmt::format("{}:{}", kService, kAccount));
  CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
  setKeyring(nullptr);
  open();
  ASSERT_TRUE(SaveBoltString("k", "sealed"));
  std::string sealed = rawValue("k");
  PCREDENTIALW cred = nullptr;
  ASSERT_TRUE(CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred));
  std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  std::string user = platform::narrow(cred->UserName);
  DWORD persist = cred->Persist;
  CredFree(cred);
  CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);

  EXPECT_EQ(user, kAccount);
  EXPECT_EQ(persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  ASSERT_EQ(secret.size(), 44u);
  unsigned char key[33];
  ASSERT_EQ(EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(secret.data()), 44), 33);
  EXPECT_EQ(openWithKey(std::string(reinterpret_cast<char*>(key), 32), sealed), "sealed");
}

// Each directory the store makes names the user alone; a directory that was there already is left
// as it was. (Wine keeps no access lists: it maps the one a directory is made with to a POSIX mode
// and reads the mode back as the owner and the system account, so only whether others are named
// can be seen there; and it does not pass a directory's entries on to the files made inside, which
// Windows does, so the engine's files are not looked at here.)
TEST_F(StorageTest, StoreDirectoriesAreTheUsersAlone) {
  fs::path existing = root_ / "existing";
  fs::create_directories(existing);
  AccessList before = accessListOf(existing);
  ASSERT_GT(before.others, 0) << "a directory others may enter names them";
  fs::path dir = existing / "a" / "b";
  core::setEnv("VELTRANO_DB_PATH", dir.string());
  open();
  ASSERT_TRUE(SaveBoltString("k", "v"));
  ASSERT_TRUE(CloseBolt());
  for (const fs::path& made : {existing / "a", dir}) {
    AccessList list = accessListOf(made);
    EXPECT_EQ(list.user, 1) << made;
    EXPECT_EQ(list.others, 0) << made;
  }
  AccessList after = accessListOf(existing);
  EXPECT_EQ(after.others, before.others);
}

// Without VELTRANO_DB_PATH the store lives beside the executable.
TEST_F(StorageTest, DirectoryComesFromTheEnvironmentOrTheExecutablesDirectory) {
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  fs::path besideExe = exe->parent_path() / "core";
  struct Case {
    const char* dbPath;  // nullptr: unset
    fs::path expected;
  };
  const Case cases[] = {
      {"nested/a/b", root_ / "nested/a/b"},
      {"", besideExe / "data" / "database"},
      {nullptr, besideExe / "data" / "database"},
  };
  for (const auto& c : cases) {
    if (c.dbPath == nullptr) {
      core::unsetEnv("VELTRANO_DB_PATH");
    } else {
      core::setEnv("VELTRANO_DB_PATH", c.dbPath[0] == '\0' ? "" : (root_ / c.dbPath).string());
    }
    fs::remove_all(root_ / "nested");
    fs::remove_all(besideExe);
    open();
    ASSERT_TRUE(SaveBoltString("k", "v"));
    ASSERT_TRUE(CloseBolt());
    EXPECT_TRUE(fs::exists(c.expected / "CURRENT")) << c.expected;
    EXPECT_FALSE(fs::exists(c.expected / "LOG")) << "the engine keeps no log of its own";
  }
  fs::remove_all(besideExe);
}

// A writer ended by TerminateProcess loses nothing it had acknowledged.
TEST_F(StorageTest, AcknowledgedWritesSurviveAKilledWriter) {
  auto [pipe, pipeError] = platform::outputPipe();
  ASSERT_EQ(pipeError, static_cast<DWORD>(ERROR_SUCCESS));
  platform::Handle input = platform::nullInput();
  platform::ProcessStart start;
  start.program = fs::path(STORAGE_CRASH_WRITER).wstring();
  start.args = {STORAGE_CRASH_WRITER, (root_ / "keys").string()};
  start.input = input.get();
  start.output = pipe.write.get();
  start.error = pipe.write.get();
  start.endWithThisProcess = true;
  auto [writer, startError] = platform::startProcess(start);
  ASSERT_EQ(startError, static_cast<DWORD>(ERROR_SUCCESS));
  pipe.write.reset();

  constexpr long kBeforeKill = 3000;
  constexpr UINT kKilledCode = 137;
  std::string acks;
  long acknowledged = -1;
  char buf[4096];
  bool killed = false;
  DWORD n = 0;
  while (ReadFile(pipe.read.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    acks.append(buf, n);
    for (std::size_t nl; (nl = acks.find('\n')) != std::string::npos; acks.erase(0, nl + 1)) {
      std::string line = acks.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ASSERT_EQ(line, std::to_string(acknowledged + 1)) << "the writer said something else";
      ++acknowledged;
    }
    if (!killed && acknowledged >= kBeforeKill) {
      ASSERT_TRUE(TerminateProcess(writer.process.get(), kKilledCode));
      killed = true;
    }
  }
  ASSERT_EQ(WaitForSingleObject(writer.process.get(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(writer.process.get(), &code));
  ASSERT_EQ(code, kKilledCode) << "writer ended by itself";
  ASSERT_GE(acknowledged, kBeforeKill);

  expectAcknowledgedWritesKept(acknowledged);
}

}  // namespace
}  // namespace veltrano::storage
