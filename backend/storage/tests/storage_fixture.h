#pragma once
// The store tests' fixture: a store in a temporary directory of its own, its key in key files there.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <rocksdb/db.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/test_environment.h"
#include "platform/keyring.h"
#include "storage/crash_writer_value.h"
#include "storage/storage.h"
#include "storage/tests/key_files.h"

namespace veltrano::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view kService = "VeltranoVPN";
inline constexpr std::string_view kAccount = VELTRANO_KEYRING_ACCOUNT;

// Counts stores and can be told to fail reads, around a key file keyring.
class ProbeKeyring final : public platform::Keyring {
 public:
  explicit ProbeKeyring(fs::path dir) : files_(testKeyFiles(std::move(dir))) {}
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    if (failReads) return core::fail("keyring locked");
    return files_->get(service, account);
  }
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    ++sets;
    return files_->set(service, account, secret);
  }
  std::atomic<bool> failReads{false};
  std::atomic<int> sets{0};

 private:
  std::shared_ptr<platform::Keyring> files_;
};

// A new, empty directory under the system's temporary directory.
inline fs::path makeTempDirectory() {
  std::random_device random;
  for (;;) {
    fs::path dir = fs::temp_directory_path() / fmt::format("veltrano-storage-{:08x}", random());
    if (fs::create_directory(dir)) return dir;
  }
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDirectory();
    dbDir_ = root_ / "db";
    core::setEnv("VELTRANO_DB_PATH", dbDir_.string());
    core::setEnv("XDG_DATA_HOME", (root_ / "xdg").string());
    keyring_ = std::make_shared<ProbeKeyring>(root_ / "keys");
    setKeyring(keyring_);
  }

  void TearDown() override {
    EXPECT_TRUE(CloseBolt());
    setKeyring(nullptr);
    fs::remove_all(root_);
  }

  void open() { ASSERT_TRUE(InitBoltStorage()) << InitBoltStorage().error().text(); }

  std::string storedSecret() {
    auto secret = testKeyFiles(root_ / "keys")->get(kService, kAccount);
    EXPECT_TRUE(secret);
    return secret.value_or("");
  }

  // The secrets kept aside under "<account>.unusable-<time>" names, sorted; their key files are
  // removed.
  std::vector<std::string> takeKeptAsideSecrets() {
    std::vector<std::string> kept;
    std::string prefix = fmt::format("{}.{}.unusable-", kService, kAccount);
    for (const auto& e : fs::directory_iterator(root_ / "keys")) {
      if (!e.path().filename().string().starts_with(prefix)) continue;
      {
        std::ifstream in(e.path(), std::ios::binary);
        kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      fs::remove(e.path());
    }
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  // Runs `fn` on the engine directly while the store is closed.
  void withEngine(const std::function<void(rocksdb::DB&)>& fn, rocksdb::Options options = {}) {
    ASSERT_TRUE(CloseBolt());
    rocksdb::DB* raw = nullptr;
    options.create_if_missing = true;
    ASSERT_TRUE(rocksdb::DB::Open(options, dbDir_.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    fn(*db);
    ASSERT_TRUE(db->Close().ok());
  }

  std::string rawValue(const std::string& key) {
    std::string value;
    withEngine([&](rocksdb::DB& db) { EXPECT_TRUE(db.Get(rocksdb::ReadOptions(), key, &value).ok()); });
    open();
    return value;
  }

  // After a crash of the writer: the store opens and holds every value it had acknowledged.
  void expectAcknowledgedWritesKept(long acknowledged) {
    open();
    for (long i = 0; i <= acknowledged; ++i) {
      auto loaded = LoadBoltString("k" + std::to_string(i));
      ASSERT_TRUE(loaded) << "k" << i << ": " << loaded.error().text();
      ASSERT_EQ(*loaded, crashWriterValue(i)) << "k" << i;
    }
  }

  fs::path root_;
  fs::path dbDir_;
  std::shared_ptr<ProbeKeyring> keyring_;
};

template <typename T>
core::Status statusOf(const core::Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Opens a sealed value with `key` the way any AES-256-GCM implementation would.
inline std::optional<std::string> openWithKey(const std::string& key, const std::string& sealed) {
  if (sealed.size() < 28) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string plain(sealed.size() - 28, '\0');
  std::string tag = sealed.substr(sealed.size() - 16);
  int n = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(sealed));
  if (!plain.empty()) {
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, u(sealed) + 12,
                      static_cast<int>(plain.size()));
  }
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  unsigned char end[16];
  if (EVP_DecryptFinal_ex(ctx.get(), end, &n) != 1) return std::nullopt;
  return plain;
}

}  // namespace veltrano::storage
