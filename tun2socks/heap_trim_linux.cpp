/*
 * Returns the free memory of glibc's heap to the system.
 */
#include "tun2socks/heap_trim.h"

#include <malloc.h>

namespace veltrano::tun2socks {

void release_free_heap() { ::malloc_trim(0); }

}  // namespace veltrano::tun2socks
