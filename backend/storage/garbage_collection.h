#pragma once
// Garbage collection of the store's value log: a pass every 10 minutes while the store is open
// (runGC, storage_internal.h, is one pass).

namespace veltrano::storage {

// Starts the periodic passes, ending any that run.
void startGarbageCollection();
// Ends the periodic passes and waits for a pass under way.
void stopGarbageCollection();

}  // namespace veltrano::storage
