#include "garbage_collection.h"

#include <rocksdb/metadata.h>
#include <rocksdb/options.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"
#include "storage_internal.h"
#include "store_engine.h"

namespace veltrano::storage {

namespace {

constexpr auto kGcPeriod = std::chrono::minutes(10);
// A blob file is rewritten once at least this share of its bytes is garbage.
constexpr double kGcDiscardRatio = 0.5;

struct Collector {
  std::mutex mu;
  std::optional<core::Context> stop;  // guarded by mu
  std::thread task;                   // guarded by mu
};

Collector& collector() {
  static Collector c;
  return c;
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

}  // namespace veltrano::storage
