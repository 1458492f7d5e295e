#include "tun2socks/descriptor_limit.h"

namespace veltrano::tun2socks {

// Windows sets no per-process limit on sockets to raise: they are bounded by memory only. The
// UDP sessions take their share of this many, as many as the Linux hard limit usually allows.
std::size_t raise_descriptor_limit() { return 16384; }

}  // namespace veltrano::tun2socks
