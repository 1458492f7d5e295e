#include "storage.h"

#include <fmt/chrono.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/base64.h"
#include "core/context.h"
#include "core/openssl_error.h"
#include "core/text.h"
#include "platform/own_file.h"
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

// The time of day in UTC as it goes into names of things kept aside: 20250301T130509Z.
std::string asideStamp() {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

// What the keyring holds under the store key's names.
struct StoredKey {
  std::optional<std::string> key;  // the 32 key bytes, when the secret has a usable form
  std::string unusable;            // a secret of no usable form; empty when there is none
};

// A keyring that cannot be read is an error, never "no key": replacing a key that exists would make
// every stored value unreadable. Surrounding white space (a key file edited by hand ends in a line
// feed) is not part of the secret.
core::Result<StoredKey> readAESKey(platform::Keyring& keyring) {
  auto secret = keyring.get(kKeyringService, kKeyringAccount);
  if (!secret) {
    if (secret.error().is(platform::kSecretNotFound)) return StoredKey{};
    return core::failWrap("failed to read AES key from keyring", secret.error());
  }
  if (secret->size() == kKeySize) return StoredKey{std::move(*secret), {}};
  std::string trimmed = core::trimSpace(*secret);
  if (trimmed.empty()) return StoredKey{};
  if (trimmed.size() == kKeySize) return StoredKey{std::move(trimmed), {}};
  if (auto decoded = core::base64Decode(trimmed, core::Base64::standard); decoded && decoded->size() == kKeySize) {
    return StoredKey{std::move(*decoded), {}};
  }
  return StoredKey{std::nullopt, std::move(*secret)};
}

// The store key for opening a sealed value; never makes one. Without a usable key nothing opens.
core::Result<std::string> loadAESKey() {
  auto keyring = currentKeyring();
  if (!keyring) return std::unexpected(keyring.error());
  auto stored = readAESKey(**keyring);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->key) return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  return std::move(*stored->key);
}

// Claims the first free name of base, base-2, base-3, ...: `claim` answers true when it took the
// name and false when the name is taken.
core::Result<std::string> claimAsideName(const std::string& base,
                                         const std::function<core::Result<bool>(const std::string&)>& claim) {
  constexpr int kNameAttempts = 10;
  for (int n = 1; n <= kNameAttempts; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    auto taken = claim(name);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return name;
  }
  return core::failf("every name of the form {} is taken", base);
}

// Keeps a secret that is not a usable key under an account name of its own, so that whoever put it
// there can still recover it, before a new key takes its place.
core::Status keepUnusableSecret(platform::Keyring& keyring, const std::string& secret) {
  auto kept = claimAsideName(fmt::format("{}.unusable-{}", kKeyringAccount, asideStamp()),
                             [&](const std::string& account) -> core::Result<bool> {
                               auto existing = keyring.get(kKeyringService, account);
                               if (existing) return false;
                               if (!existing.error().is(platform::kSecretNotFound)) return std::unexpected(existing.error());
                               if (auto set = keyring.set(kKeyringService, account, secret); !set) return std::unexpected(set.error());
                               return true;
                             });
  if (!kept) return core::failWrap("failed to keep unusable AES key", kept.error());
  return {};
}

// The store key for sealing: makes one only when the keyring holds none, keeping aside a secret of
// no usable form first.
core::Result<std::string> getOrCreateAESKey() {
  auto keyring = currentKeyring();
  if (!keyring) return std::unexpected(keyring.error());
  auto stored = readAESKey(**keyring);
  if (!stored) return std::unexpected(stored.error());
  if (stored->key) return std::move(*stored->key);

  // Look again under the creation lock: a concurrent first use may have made the key meanwhile.
  std::lock_guard lock(keyringSlot().creation);
  stored = readAESKey(**keyring);
  if (!stored) return std::unexpected(stored.error());
  if (stored->key) return std::move(*stored->key);
  if (!stored->unusable.empty()) {
    if (auto kept = keepUnusableSecret(**keyring, stored->unusable); !kept) return std::unexpected(kept.error());
  }
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
    return core::failWrap("failed to generate AES key", core::opensslError("RAND_bytes"));
  }
  if (auto saved = (*keyring)->set(kKeyringService, kKeyringAccount, core::base64Encode(fresh, core::Base64::standard)); !saved) {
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
    return core::fail(core::opensslError("cipher setup"));
  }
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  if (RAND_bytes(bytes(sealed), static_cast<int>(kNonceSize)) != 1) return core::fail(core::opensslError("RAND_bytes"));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(*key), bytes(sealed)) != 1) {
    return core::fail(core::opensslError("cipher setup"));
  }
  int n = 0;
  if (!plaintext.empty() && (EVP_EncryptUpdate(ctx.get(), bytes(sealed) + kNonceSize, &n, bytes(plaintext),
                                               static_cast<int>(plaintext.size())) != 1 ||
                             static_cast<std::size_t>(n) != plaintext.size())) {
    return core::fail(core::opensslError("encryption"));
  }
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + kNonceSize + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(sealed) + kNonceSize + plaintext.size()) != 1) {
    return core::fail(core::opensslError("encryption"));
  }
  return sealed;
}

core::Result<std::string> decryptAESGCM(std::string_view sealed) {
  auto key = loadAESKey();
  if (!key) return std::unexpected(key.error());
  if (sealed.size() < kNonceSize) return core::fail("ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return std::unexpected(core::Error("message authentication failed", &kAuthenticationFailed));
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(sealed)) != 1) {
    return core::fail(core::opensslError("cipher setup"));
  }
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plaintext(body.size(), '\0');
  int n = 0;
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &n, bytes(body), static_cast<int>(body.size())) != 1) {
    return core::fail(core::opensslError("decryption"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return core::fail(core::opensslError("decryption"));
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

// The engine makes its files 0644; each is narrowed to 0600 as soon as it exists, so the store's
// files are the user's alone also in a directory from VELTRANO_DB_PATH that others may enter. The
// narrowing opens the file without following a link and changes the mode of what it opened: a
// link planted at a file's place is refused, never followed to some other file.
class OwnerOnlyFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  OwnerOnlyFileSystem() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "OwnerOnlyFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->NewWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->ReopenWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->ReuseWritableFile(f, old, o, r, d));
  }
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->NewRandomRWFile(f, o, r, d));
  }
  rocksdb::IOStatus LockFile(const std::string& f, const rocksdb::IOOptions& o, rocksdb::FileLock** l,
                             rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->LockFile(f, o, l, d));
  }

 private:
  static rocksdb::IOStatus ownerOnly(const std::string& f, rocksdb::IOStatus opened) {
    if (!opened.ok()) return opened;
    // A file set aside after damage keeps a second name, so more than one link is allowed here.
    platform::FileDescriptor file(::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return rocksdb::IOStatus::IOError("open " + f, core::errnoText(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return rocksdb::IOStatus::IOError("stat " + f, core::errnoText(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return rocksdb::IOStatus::IOError("open " + f, "not our own file");
    if (::fchmod(file.get(), 0600) != 0) return rocksdb::IOStatus::IOError("chmod " + f, core::errnoText(errno));
    return opened;
  }
};

rocksdb::Env* ownerOnlyEnv() {
  static const std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(std::make_shared<OwnerOnlyFileSystem>());
  return env.get();
}

rocksdb::Options engineOptions() {
  rocksdb::Options o;
  o.env = ownerOnlyEnv();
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
  // Sized for a store of a few hundred keys rather than the engine's server defaults: a 1 MiB
  // memtable (its arena blocks and the write-ahead log's preallocation follow it), a 256 KiB block
  // cache in one shard, one background job, one thread opening files, no statistics dumps.
  o.write_buffer_size = 1u << 20;
  o.max_background_jobs = 1;
  o.max_file_opening_threads = 1;
  o.stats_dump_period_sec = 0;
  o.stats_persist_period_sec = 0;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(256u << 10, 0);
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return o;
}

core::Error engineError(const rocksdb::Status& s) { return core::Error(s.ToString()); }

// Creates `dir` and its missing parents; each directory made here is made with mode 0700.
core::Status makeStoreDirectory(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::failf("mkdir {}: {}", current.string(), core::errnoText(errno));
    }
  }
  return {};
}

// The engine's own files in a store directory: fixed names, numbered files, and the directory the
// engine's repair puts what it could not use into.
bool isEngineFile(std::string_view name) {
  constexpr std::string_view kNames[] = {"CURRENT", "IDENTITY", "LOCK", "LOG", "lost"};
  constexpr std::string_view kPrefixes[] = {"LOG.old.", "MANIFEST-", "OPTIONS-"};
  constexpr std::string_view kNumbered[] = {".sst", ".ldb", ".log", ".blob", ".dbtmp"};
  if (std::ranges::find(kNames, name) != std::end(kNames)) return true;
  if (std::ranges::any_of(kPrefixes, [&](std::string_view p) { return name.starts_with(p); })) return true;
  std::size_t digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  return std::ranges::find(kNumbered, name.substr(digits)) != std::end(kNumbered);
}

// A new directory "damaged-<time>" inside the store directory, for the files of a damaged store.
core::Result<fs::path> makeAsideDirectory(const fs::path& dir) {
  auto name = claimAsideName(fmt::format("damaged-{}", asideStamp()), [&](const std::string& candidate) -> core::Result<bool> {
    fs::path path = dir / candidate;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return core::failf("mkdir {}: {}", path.string(), core::errnoText(errno));
  });
  if (!name) return std::unexpected(name.error());
  return dir / *name;
}

// The engine's files directly in `dir`, CURRENT last: a move cut short leaves a store that still
// counts as damaged.
core::Result<std::vector<fs::path>> engineFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  bool hasCurrent = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "CURRENT") {
      hasCurrent = true;
    } else if (isEngineFile(name)) {
      files.push_back(it->path());
    }
  }
  if (ec) return core::failf("read {}: {}", dir.string(), ec.message());
  if (hasCurrent) files.push_back(dir / "CURRENT");
  return files;
}

// Gives every engine file of `dir` a second name in `aside`, so the files as they are now stay
// there whatever the engine does with the store afterwards.
core::Status linkEngineFiles(const fs::path& dir, const fs::path& aside) {
  auto files = engineFiles(dir);
  if (!files) return std::unexpected(files.error());
  std::error_code ec;
  for (const auto& file : *files) {
    if (fs::is_directory(fs::symlink_status(file, ec))) continue;
    fs::create_hard_link(file, aside / file.filename(), ec);
    if (ec) return core::failf("link {}: {}", file.string(), ec.message());
  }
  return {};
}

core::Status moveEngineFiles(const fs::path& dir, const fs::path& aside) {
  auto files = engineFiles(dir);
  if (!files) return std::unexpected(files.error());
  std::error_code ec;
  for (const auto& file : *files) {
    fs::rename(file, aside / file.filename(), ec);
    if (ec) return core::failf("rename {}: {}", file.string(), ec.message());
  }
  return {};
}

// Every value can be read: a repair can keep keys whose values it lost.
bool readsWhole(rocksdb::DB& db) {
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) (void)it->value();
  return it->status().ok();
}

void closeEngine(rocksdb::DB* db) {
  (void)db->Close();
  delete db;
}

// Opens a store the engine reports as damaged. The engine's files as they are get a second name in
// a "damaged-<time>" directory inside the store directory, then the engine repairs the store. A
// store the repair cannot make whole is moved into another such directory and a new, empty store
// is started. Nothing is deleted, and files that are not the engine's stay where they are.
core::Result<rocksdb::DB*> openDamagedStore(const fs::path& dir) {
  auto kept = makeAsideDirectory(dir);
  if (!kept) return core::failWrap("failed to recreate database directory", kept.error());
  if (linkEngineFiles(dir, *kept) && rocksdb::RepairDB(dir.string(), engineOptions()).ok()) {
    rocksdb::DB* db = nullptr;
    if (rocksdb::DB::Open(engineOptions(), dir.string(), &db).ok()) {
      if (readsWhole(*db)) return db;
      closeEngine(db);
    }
  }
  auto aside = makeAsideDirectory(dir);
  if (!aside) return core::failWrap("failed to recreate database directory", aside.error());
  if (auto moved = moveEngineFiles(dir, *aside); !moved) {
    return core::failWrap("failed to recreate database directory", moved.error());
  }
  rocksdb::DB* db = nullptr;
  if (rocksdb::Status s = rocksdb::DB::Open(engineOptions(), dir.string(), &db); !s.ok()) return core::fail(engineError(s));
  return db;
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

// A privileged run keeps the store only where nobody else can plant files.
core::Result<fs::path> trustedStoreDirectory() {
  auto dir = storeDirectory();
#if defined(_WIN32)
  return dir;
#else
  if (!dir) return dir;
  return platform::privilegedDirectory(*dir, fs::path(platform::kPrivilegedDataDirectory) / "database", "Store");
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

  auto dir = trustedStoreDirectory();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = makeStoreDirectory(*dir); !made) return core::failWrap("failed to create database directory", made.error());

  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(engineOptions(), dir->string(), &db);
  if (s.IsCorruption()) {
    auto reopened = openDamagedStore(*dir);
    if (!reopened) return std::unexpected(reopened.error());
    db = *reopened;
  } else if (!s.ok()) {
    return core::fail(engineError(s));
  }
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
