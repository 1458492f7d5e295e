/*
 * Returns unused memory of the C runtime's heap to Windows.
 */
#include "tun2socks/heap_trim.h"

#include <malloc.h>

namespace veltrano::tun2socks {

void release_free_heap() { ::_heapmin(); }

}  // namespace veltrano::tun2socks
