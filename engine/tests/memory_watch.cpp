/*
 * Replaces the global operator new and delete so that, while watching is on, each freed block is
 * scanned for watched byte patterns. OpenSSL's allocator is hooked before main to record the
 * requested size of each live block, so live key copies can be counted too. A test calls
 * watch_freed, runs code, then reads the count with stop_watching_freed.
 */
#include "memory_watch.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace veltrano::engine::test {
namespace {

// An empty pattern never matches, because std::search would find it at the start of every block.
bool contains(const std::uint8_t* block, std::size_t size, std::span<const std::uint8_t> pattern) {
  return !pattern.empty() && std::search(block, block + size, pattern.begin(), pattern.end()) != block + size;
}

// Freed blocks: the patterns are set while watching is off, so the hook only reads them.
std::atomic<bool> watching{false};
std::vector<std::vector<std::uint8_t>>* patterns = nullptr;
std::atomic<std::size_t> freed_with_pattern{0};

// Scans the whole usable size reported by malloc, which can exceed the requested size. A block
// counts once, however many patterns it holds.
void check_freed(void* block) {
  if (block == nullptr || !watching.load(std::memory_order_acquire)) return;
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const std::size_t size = malloc_usable_size(block);
  for (const auto& pattern : *patterns) {
    if (contains(bytes, size, pattern)) {
      freed_with_pattern.fetch_add(1);
      return;
    }
  }
}

// Live OpenSSL blocks, tracked through its allocator hooks.
struct OpensslBlocks {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> sizes;
};
// Allocated and never deleted, so it stays valid during static destruction, when OpenSSL may still
// free blocks.
OpensslBlocks& openssl_blocks() {
  static auto* blocks = new OpensslBlocks;
  return *blocks;
}

// The requested size is recorded, so later scans stay within bytes OpenSSL asked for.
void* openssl_malloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block != nullptr) {
    std::lock_guard lock(openssl_blocks().mutex);
    openssl_blocks().sizes[block] = size;
  }
  return block;
}

void openssl_free(void* block, const char*, int) {
  if (block == nullptr) return;
  {
    std::lock_guard lock(openssl_blocks().mutex);
    openssl_blocks().sizes.erase(block);
  }
  std::free(block);
}

// On failure the old block stays live and stays recorded; on success the old address is forgotten
// before the new one is added.
void* openssl_realloc(void* block, std::size_t size, const char*, int) {
  void* moved = std::realloc(block, size);
  if (moved != nullptr) {
    std::lock_guard lock(openssl_blocks().mutex);
    if (block != nullptr) openssl_blocks().sizes.erase(block);
    openssl_blocks().sizes[moved] = size;
  }
  return moved;
}

// Before main, so before OpenSSL allocates anything.
const bool openssl_hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

}  // namespace

// Watching is off first, so deleting the old vector and allocating the new one are not scanned.
// The release store pairs with the acquire load in check_freed, so the hook sees the new patterns.
void watch_freed(std::vector<std::vector<std::uint8_t>> watched) {
  watching.store(false);
  delete patterns;
  patterns = new std::vector<std::vector<std::uint8_t>>(std::move(watched));
  freed_with_pattern.store(0);
  watching.store(true, std::memory_order_release);
}

// The count is not reset here; the next watch_freed sets it to zero.
std::size_t stop_watching_freed() {
  watching.store(false);
  return freed_with_pattern.load();
}

int live_openssl_blocks_holding(std::span<const std::uint8_t> pattern) {
  // CRYPTO_set_mem_functions did not return 1, so the sizes map does not describe OpenSSL's
  // blocks.
  if (!openssl_hooked) return -1;
  std::lock_guard lock(openssl_blocks().mutex);
  int count = 0;
  for (const auto& [block, size] : openssl_blocks().sizes) {
    if (contains(static_cast<const std::uint8_t*>(block), size, pattern)) ++count;
  }
  return count;
}

}  // namespace veltrano::engine::test

// Every block freed through operator delete passes the watch.
void* operator new(std::size_t size) {
  // A zero-size request takes one byte, so each call gets its own non-null block. A failed
  // allocation aborts instead of throwing std::bad_alloc.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) std::abort();
  return block;
}
void operator delete(void* block) noexcept {
  veltrano::engine::test::check_freed(block);
  std::free(block);
}
// Sized deletes go through the same check as unsized ones.
void operator delete(void* block, std::size_t) noexcept {
  veltrano::engine::test::check_freed(block);
  std::free(block);
}
