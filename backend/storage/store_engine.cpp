#include "store_engine.h"

#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "aside_name.h"
#include "platform/paths.h"
#include "private_files.h"

#if defined(__SANITIZE_THREAD__)
// RocksDB is not built with ThreadSanitizer: the atomics through which it publishes memtable
// entries, cached blocks and write-thread state are invisible to it, so memory handed over that way
// looks raced. Reports with a RocksDB frame in a stack are therefore suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:librocksdb.so\n"; }
#endif

namespace veltrano::storage {

namespace fs = std::filesystem;

namespace {

// The engine writes no log of its own.
class NullLogger final : public rocksdb::Logger {
 public:
  NullLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

rocksdb::Options engineOptions() {
  rocksdb::Options o;
  o.env = privateEnv();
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

// Creates `dir` and its missing parents, each for the user alone; a root ("/", "C:\") is never
// made.
core::Status makeStoreDirectory(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (!current.has_relative_path()) continue;
    if (auto made = makePrivateDirectory(current); !made) return std::unexpected(made.error());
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
    return makePrivateDirectory(dir / candidate);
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

}  // namespace

core::Error engineError(const rocksdb::Status& s) { return core::Error(s.ToString()); }

core::Result<fs::path> prepareStoreDirectory() {
  auto dir = trustedStoreDirectory();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = makeStoreDirectory(*dir); !made) return core::failWrap("failed to create database directory", made.error());
  return dir;
}

core::Result<rocksdb::DB*> openStore(const fs::path& dir) {
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(engineOptions(), dir.string(), &db);
  if (s.IsCorruption()) return openDamagedStore(dir);
  if (!s.ok()) return core::fail(engineError(s));
  return db;
}

StoreState& state() {
  static StoreState s;
  return s;
}

}  // namespace veltrano::storage
