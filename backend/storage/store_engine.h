#pragma once
// The engine under the store (RocksDB): its options, where the store lives, opening it (and
// repairing a damaged one), and the one open instance every operation goes through.

#include <rocksdb/db.h>

#include <filesystem>
#include <shared_mutex>

#include "core/error.h"

namespace veltrano::storage {

core::Error engineError(const rocksdb::Status& s);

// VELTRANO_DB_PATH, else the data directory's store; a privileged run only where nobody else can
// plant files. The directory and its missing parents are made for the user alone.
core::Result<std::filesystem::path> prepareStoreDirectory();

// Opens the store in `dir`. A store the engine reports as damaged is repaired, or set aside and
// started afresh; nothing is deleted.
core::Result<rocksdb::DB*> openStore(const std::filesystem::path& dir);

struct StoreState {
  std::shared_mutex mu;       // exclusive: open and close; shared: every data operation
  rocksdb::DB* db = nullptr;  // guarded by mu
  bool closed = false;        // guarded by mu

  bool usable() const { return db != nullptr && !closed; }
};

StoreState& state();

// Runs `op` on the open engine under the shared lock; "database is closed" when it is not open.
template <typename Op>
auto withStore(Op op) -> decltype(op(std::declval<rocksdb::DB&>())) {
  auto& st = state();
  std::shared_lock lock(st.mu);
  if (!st.usable()) return core::fail("database is closed");
  return op(*st.db);
}

}  // namespace veltrano::storage
