// Hands the heap's free pages back to the system. Connections free their buffers in no particular
// order, and the allocator keeps the pages of a heap with holes: after a burst of connections the
// memory would stay resident (heap_trim_linux.cpp, heap_trim_win32.cpp).
#pragma once

namespace veltrano::tun2socks {

void release_free_heap();

}  // namespace veltrano::tun2socks
