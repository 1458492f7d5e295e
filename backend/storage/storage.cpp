#include "storage.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/context.h"
#include "platform/paths.h"
#include "storage_internal.h"

#if defined(__SANITIZE_THREAD__)
// RocksDB is not built with ThreadSanitizer: the atomics through which it publishes memtable
// entries, cached blocks and write-thread state are invisible to it, so memory handed over that way
// looks raced. Reports with a RocksDB frame in a stack are therefore suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:librocksdb.so\n"; }
#endif

namespace veltrano::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyringService = "VeltranoVPN";
constexpr std::string_view kKeyringAccount = VELTRANO_KEYRING_ACCOUNT;
static_assert(kKeyringAccount.size() == 33, "the keyring account name has 33 characters");

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr auto kGcPeriod = std::chrono::minutes(10);
// A blob file is rewritten once at least this share of its bytes is garbage.
constexpr double kGcDiscardRatio = 0.5;

// ---- store key ----

struct KeyringSlot {
  std::mutex mu;
  std::shared_ptr<platform::Keyring> keyring;  // guarded by mu
  std::mutex creation;                         // serialises making a new store key
};

KeyringSlot& keyringSlot() {
  static KeyringSlot slot;
  return slot;
}

core::Result<std::shared_ptr<platform::Keyring>> currentKeyring() {
  auto& slot = keyringSlot();
  std::lock_guard lock(slot.mu);
  if (!slot.keyring) {
    auto system = platform::systemKeyring();
    if (!system) return core::failWrap("failed to open keyring", system.error());
    slot.keyring = *system;
  }
  return slot.keyring;
}

core::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return core::Error::format("{}: {}", what, text);
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") < text.size() - padding) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The stored key: nullopt when there is none or the stored secret has no usable form.
// A keyring that cannot be read is an error, never "no key": replacing a key that exists would make
// every stored value unreadable.
core::Result<std::optional<std::string>> readAESKey(platform::Keyring& keyring) {
  auto secret = keyring.get(kKeyringService, kKeyringAccount);
  if (!secret) {
    if (secret.error().is(platform::kSecretNotFound)) return std::nullopt;
    return core::failWrap("failed to read AES key from keyring", secret.error());
  }
  if (secret->size() == kKeySize) return *secret;
  if (auto decoded = base64Decode(*secret); decoded && decoded->size() == kKeySize) return *decoded;
  return std::nullopt;
}

core::Result<std::string> getOrCreateAESKey() {
  auto keyring = currentKeyring();
  if (!keyring) return std::unexpected(keyring.error());
  auto key = readAESKey(**keyring);
  if (!key) return std::unexpected(key.error());
  if (*key) return std::move(**key);

  // Look again under the creation lock: a concurrent first use may have made the key meanwhile.
  std::lock_guard lock(keyringSlot().creation);
  key = readAESKey(**keyring);
  if (!key) return std::unexpected(key.error());
  if (*key) return std::move(**key);
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
    return core::failWrap("failed to generate AES key", opensslError("RAND_bytes"));
  }
  if (auto saved = (*keyring)->set(kKeyringService, kKeyringAccount, base64Encode(fresh)); !saved) {
    return core::failWrap("failed to save AES key in keyring", saved.error());
  }
  return fresh;
}

// ---- sealing ----

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// nonce | ciphertext | tag
core::Result<std::string> encryptAESGCM(std::string_view plaintext) {
  auto key = getOrCreateAESKey();
  if (!key) return std::unexpected(key.error());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return core::fail(opensslError("cipher setup failed"));
  }
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  if (RAND_bytes(bytes(sealed), static_cast<int>(kNonceSize)) != 1) return core::fail(opensslError("RAND_bytes"));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(sealed)) != 1) {
    return core::fail(opensslError("cipher setup failed"));
  }
  int n = 0;
  if (!plaintext.empty() && (EVP_EncryptUpdate(ctx.get(), bytes(sealed) + kNonceSize, &n, bytes(plaintext),
                                               static_cast<int>(plaintext.size())) != 1 ||
                             static_cast<std::size_t>(n) != plaintext.size())) {
    return core::fail(opensslError("encryption failed"));
  }
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + kNonceSize + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(sealed) + kNonceSize + plaintext.size()) != 1) {
    return core::fail(opensslError("encryption failed"));
  }
  return sealed;
}

core::Result<std::string> decryptAESGCM(std::string_view sealed) {
  auto key = getOrCreateAESKey();
  if (!key) return std::unexpected(key.error());
  if (sealed.size() < kNonceSize) return core::fail("ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(sealed)) != 1) {
    return core::fail(opensslError("cipher setup failed"));
  }
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plaintext(body.size(), '\0');
  int n = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &n, bytes(body), static_cast<int>(body.size())) != 1) {
    return core::fail(opensslError("decryption failed"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return core::fail(opensslError("decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + body.size(), &n) != 1) {
    ERR_clear_error();
    return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  }
  return plaintext;
}

// ---- the engine ----

// The engine writes no log of its own.
class NullLogger final : public rocksdb::Logger {
 public:
  NullLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

rocksdb::Options engineOptions() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.info_log = std::make_shared<NullLogger>();
  // Values of 1 KiB and more live in blob files of 16 MiB (the value log).
  o.enable_blob_files = true;
  o.min_blob_size = 1024;
  o.blob_file_size = 16u << 20;
  // Blob garbage is collected only by runGC, not by every compaction.
  o.enable_blob_garbage_collection = false;
  o.max_write_buffer_number = 2;
  o.level0_file_num_compaction_trigger = 2;
  // Writes stop at 4 level-0 tables; they are never slowed down before that.
  o.level0_slowdown_writes_trigger = 4;
  o.level0_stop_writes_trigger = 4;
  return o;
}

core::Error engineError(const rocksdb::Status& s) { return core::Error(s.ToString()); }

// Creates `dir` and its missing parents; each directory made here gets mode 0700.
core::Status makeStoreDirectory(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    std::error_code ec;
    if (fs::create_directory(current, ec)) {
      fs::permissions(current, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    if (ec) return core::failf("mkdir {}: {}", current.string(), ec.message());
  }
  return {};
}

core::Result<fs::path> storeDirectory() {
  if (const char* env = std::getenv("VELTRANO_DB_PATH"); env != nullptr && *env != '\0') return fs::path(env);
#if defined(_WIN32)
  auto exe = platform::executablePath();
  if (!exe) return core::failWrap("failed to get executable path", exe.error());
  return exe->parent_path() / "core" / "data" / "database";
#else
  auto data = platform::dataDirectory();
  if (!data) return core::failWrap("failed to get data directory", data.error());
  return *data / "core" / "data" / "database";
#endif
}

struct StoreState {
  std::shared_mutex mu;  // exclusive: open and close; shared: every data operation
  rocksdb::DB* db = nullptr;  // guarded by mu
  bool closed = false;        // guarded by mu

  bool usable() const { return db != nullptr && !closed; }
};

StoreState& state() {
  static StoreState s;
  return s;
}

// Runs `op` on the open engine under the shared lock; "database is closed" when it is not open.
template <typename Op>
auto withStore(Op op) -> decltype(op(std::declval<rocksdb::DB&>())) {
  auto& st = state();
  std::shared_lock lock(st.mu);
  if (!st.usable()) return core::fail("database is closed");
  return op(*st.db);
}

// ---- garbage collection ----

struct Collector {
  std::mutex mu;
  std::optional<core::Context> stop;  // guarded by mu
  std::thread task;                   // guarded by mu
};

Collector& collector() {
  static Collector c;
  return c;
}

void stopGarbageCollection() {
  auto& c = collector();
  std::optional<core::Context> stop;
  std::thread task;
  {
    std::lock_guard lock(c.mu);
    stop = std::exchange(c.stop, std::nullopt);
    task = std::exchange(c.task, std::thread());
  }
  if (stop) stop->cancel();
  if (task.joinable()) task.join();
}

void startGarbageCollection() {
  stopGarbageCollection();
  auto& c = collector();
  std::lock_guard lock(c.mu);
  core::Context stop = core::Context::withCancel(core::Context::background());
  c.stop = stop;
  c.task = std::thread([stop] {
    while (!stop.waitFor(kGcPeriod)) runGC();
  });
}

// The share of the oldest blob files that must be rewritten so that every file with at least
// kGcDiscardRatio garbage is among them; nullopt when no file has that much garbage.
std::optional<double> collectableAgeCutoff(rocksdb::DB& db) {
  rocksdb::ColumnFamilyMetaData meta;
  db.GetColumnFamilyMetaData(&meta);
  auto files = meta.blob_files;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.blob_file_number < b.blob_file_number; });
  std::optional<std::size_t> newest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.total_blob_bytes > 0 &&
        static_cast<double>(f.garbage_blob_bytes) >= kGcDiscardRatio * static_cast<double>(f.total_blob_bytes)) {
      newest = i;
    }
  }
  if (!newest) return std::nullopt;
  return static_cast<double>(*newest + 1) / static_cast<double>(files.size());
}

}  // namespace

void runGC() {
  rocksdb::DB* db = nullptr;
  {
    // A store that is being opened or closed is not collected; waiting here could block the
    // opening or closing thread that stops this task.
    std::shared_lock lock(state().mu, std::try_to_lock);
    if (!lock.owns_lock() || !state().usable()) return;
    db = state().db;
  }
  // Closing stops this task (and waits for it) before the engine goes away.
  auto cutoff = collectableAgeCutoff(*db);
  if (!cutoff) return;
  rocksdb::CompactRangeOptions o;
  o.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
  o.blob_garbage_collection_age_cutoff = *cutoff;
  o.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  // Collection errors are not reported; the next pass tries again.
  (void)db->CompactRange(o, nullptr, nullptr);
}

void setKeyring(std::shared_ptr<platform::Keyring> keyring) {
  auto& slot = keyringSlot();
  std::lock_guard lock(slot.mu);
  slot.keyring = std::move(keyring);
}

core::Status InitBoltStorage() {
  auto& st = state();
  std::unique_lock lock(st.mu);
  st.closed = false;
  stopGarbageCollection();
  if (st.db != nullptr) {
    delete st.db;
    st.db = nullptr;
  }

  auto dir = storeDirectory();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = makeStoreDirectory(*dir); !made) return core::failWrap("failed to create database directory", made.error());

  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(engineOptions(), dir->string(), &db);
  if (s.IsCorruption()) {
    // A damaged store cannot be repaired: start again with an empty one. The store key is kept.
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
    if (auto made = makeStoreDirectory(*dir); !made) {
      return core::failWrap("failed to recreate database directory", made.error());
    }
    s = rocksdb::DB::Open(engineOptions(), dir->string(), &db);
  }
  if (!s.ok()) return core::fail(engineError(s));
  st.db = db;
  startGarbageCollection();
  return {};
}

core::Status CloseBolt() {
  stopGarbageCollection();
  auto& st = state();
  std::unique_lock lock(st.mu);
  if (st.db == nullptr || st.closed) return {};
  st.closed = true;
  if (rocksdb::Status s = st.db->Close(); !s.ok()) return core::failf("failed to close RocksDB: {}", s.ToString());
  delete st.db;
  st.db = nullptr;
  return {};
}

namespace {

core::Status putSealed(rocksdb::DB& db, std::string_view key, std::string_view plaintext) {
  auto sealed = encryptAESGCM(plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto s = db.Put(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()), *sealed); !s.ok()) {
    return core::fail(engineError(s));
  }
  return {};
}

core::Result<std::string> getOpened(std::string_view key) {
  return withStore([&](rocksdb::DB& db) -> core::Result<std::string> {
    rocksdb::PinnableSlice sealed;
    rocksdb::Status s = db.Get(rocksdb::ReadOptions(), db.DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()), &sealed);
    if (s.IsNotFound()) return core::failf("key not found: {}", key);
    if (!s.ok()) return core::fail(engineError(s));
    return decryptAESGCM(sealed.ToStringView());
  });
}

}  // namespace

core::Status SaveBoltString(std::string_view key, std::string_view value) {
  return withStore([&](rocksdb::DB& db) { return putSealed(db, key, value); });
}

core::Result<std::string> LoadBoltString(std::string_view key) { return getOpened(key); }

core::Status SaveBoltJSON(std::string_view key, const nlohmann::json& value) {
  return withStore([&](rocksdb::DB& db) -> core::Status {
    std::string text;
    try {
      text = value.dump();
    } catch (const nlohmann::json::exception& e) {
      return core::fail(e.what());
    }
    return putSealed(db, key, text);
  });
}

core::Status LoadBoltJSON(std::string_view key, nlohmann::json& target) {
  auto text = getOpened(key);
  if (!text) return std::unexpected(text.error());
  try {
    target = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(e.what());
  }
  return {};
}

core::Status RemoveBolt(std::string_view key) { return ClearBolt({std::string(key)}); }

core::Status ClearBolt(const std::vector<std::string>& keys) {
  return withStore([&](rocksdb::DB& db) -> core::Status {
    rocksdb::WriteBatch batch;
    for (const auto& key : keys) {
      if (auto s = batch.Delete(key); !s.ok()) return core::fail(engineError(s));
    }
    if (batch.Count() == 0) return {};
    if (auto s = db.Write(rocksdb::WriteOptions(), &batch); !s.ok()) return core::fail(engineError(s));
    return {};
  });
}

core::Result<std::map<std::string, std::string>> GetAllBolt() {
  return withStore([](rocksdb::DB& db) -> core::Result<std::map<std::string, std::string>> {
    std::map<std::string, std::string> all;
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto plaintext = decryptAESGCM(it->value().ToStringView());
      if (!plaintext) return std::unexpected(plaintext.error());
      all.emplace(it->key().ToString(), std::move(*plaintext));
    }
    if (!it->status().ok()) return core::fail(engineError(it->status()));
    return all;
  });
}

core::Result<std::vector<std::string>> GetAllBoltKeys() {
  return withStore([](rocksdb::DB& db) -> core::Result<std::vector<std::string>> {
    std::vector<std::string> keys;
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
    if (!it->status().ok()) return core::fail(engineError(it->status()));
    return keys;
  });
}

}  // namespace veltrano::storage
