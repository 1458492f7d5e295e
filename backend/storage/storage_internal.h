#pragma once
// Operations of the store that only its own tests call directly.

namespace veltrano::storage {

// One garbage-collection pass: rewrites the live values of every blob file that is at least half
// garbage, so the file can be dropped. Does nothing when the store is not open.
void runGC();

}  // namespace veltrano::storage
