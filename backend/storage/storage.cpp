// The store's operations. The store key (store_key.cpp), sealing (sealing.cpp), the engine and
// the repair of a damaged store (store_engine.cpp) and garbage collection (garbage_collection.cpp)
// each have a file of their own.
#include "storage.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <mutex>
#include <shared_mutex>

#include "garbage_collection.h"
#include "sealing.h"
#include "store_engine.h"
#include "store_key.h"

namespace veltrano::storage {

// The keyring set here is the one the store-key code reads and writes for every later seal and
// open.
void setKeyring(std::shared_ptr<platform::Keyring> keyring) { useKeyring(std::move(keyring)); }

// Everything runs under the exclusive lock on st.mu, so no data operation sees a half-replaced
// handle. An open store is stopped and dropped first. When preparing the directory or opening
// fails, st.db stays null, so data operations then report the store closed and its files are left
// as they are.
core::Status InitBoltStorage() {
  auto& st = state();
  std::unique_lock lock(st.mu);
  st.closed = false;
  stopGarbageCollection();
  if (st.db != nullptr) {
    delete st.db;
    st.db = nullptr;
  }

  auto dir = prepareStoreDirectory();
  if (!dir) return std::unexpected(dir.error());
  auto db = openStore(*dir);
  if (!db) return std::unexpected(db.error());
  st.db = *db;
  startGarbageCollection();
  return {};
}

core::Status CloseBolt() {
  // Called before st.mu is taken, so waiting for a pass under way does not happen while the
  // store's lock is held.
  stopGarbageCollection();
  auto& st = state();
  std::unique_lock lock(st.mu);
  // A second close, or one before any open, returns success without touching anything.
  if (st.db == nullptr || st.closed) return {};
  st.closed = true;
  if (rocksdb::Status s = st.db->Close(); !s.ok()) return core::failf("failed to close RocksDB: {}", s.ToString());
  delete st.db;
  st.db = nullptr;
  return {};
}

namespace {

// Seals with encryptAESGCM, so the first write makes the store key. The key itself goes to the
// engine as it is, in the clear.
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
    // A missing key is reported before anything is decrypted, so a read of an absent key never
    // loads or makes a store key.
    if (s.IsNotFound()) return core::failf("key not found: {}", key);
    if (!s.ok()) return core::fail(engineError(s));
    // decryptAESGCM only loads the key, so a read never makes one.
    return decryptAESGCM(sealed.ToStringView());
  });
}

}  // namespace

core::Status SaveBoltString(std::string_view key, std::string_view value) {
  return withStore([&](rocksdb::DB& db) { return putSealed(db, key, value); });
}

core::Result<std::string> LoadBoltString(std::string_view key) { return getOpened(key); }

// The dump runs inside withStore, so a closed store is reported before any encoding error.
core::Status SaveBoltJSON(std::string_view key, const nlohmann::json& value) {
  return withStore([&](rocksdb::DB& db) -> core::Status {
    std::string text;
    // dump throws on a string that is not valid UTF-8. The error is returned and nothing is
    // written.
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
    // target is assigned only after parse succeeds, so on any failure it keeps what it held.
    target = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(e.what());
  }
  return {};
}

// Deleting a key that is not there succeeds, as it does in ClearBolt.
core::Status RemoveBolt(std::string_view key) { return ClearBolt({std::string(key)}); }

core::Status ClearBolt(const std::vector<std::string>& keys) {
  return withStore([&](rocksdb::DB& db) -> core::Status {
    // One WriteBatch applied by a single Write, so readers see all the deletes or none. A key
    // listed twice, or one that is absent, does no harm.
    rocksdb::WriteBatch batch;
    for (const auto& key : keys) {
      if (auto s = batch.Delete(key); !s.ok()) return core::fail(engineError(s));
    }
    // An empty list writes nothing, yet still runs inside withStore, so it too fails on a closed
    // store.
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
      // The first value that does not open fails the whole listing; nothing partial is returned.
      auto plaintext = decryptAESGCM(it->value().ToStringView());
      if (!plaintext) return std::unexpected(plaintext.error());
      all.emplace(it->key().ToString(), std::move(*plaintext));
    }
    // Valid() turns false both at the end and on an engine error; status() tells the two apart.
    if (!it->status().ok()) return core::fail(engineError(it->status()));
    return all;
  });
}

core::Result<std::vector<std::string>> GetAllBoltKeys() {
  return withStore([](rocksdb::DB& db) -> core::Result<std::vector<std::string>> {
    std::vector<std::string> keys;
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    // Values are never decrypted here, so listing needs no store key and works even when the
    // values no longer open.
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
    if (!it->status().ok()) return core::fail(engineError(it->status()));
    return keys;
  });
}

}  // namespace veltrano::storage
