#include "engine/thread_scratch.h"

#include <windows.h>

#include <cstdlib>

namespace veltrano::engine::thread_slot {

unsigned long make(void (*destroy)(void*)) {
  const DWORD slot = FlsAlloc(destroy);
  // Without a slot the data path has nowhere to keep its per-thread state.
  if (slot == FLS_OUT_OF_INDEXES) std::abort();
  return slot;
}

void* get(unsigned long slot) { return FlsGetValue(slot); }

void set(unsigned long slot, void* value) {
  if (!FlsSetValue(slot, value)) std::abort();
}

}  // namespace veltrano::engine::thread_slot
