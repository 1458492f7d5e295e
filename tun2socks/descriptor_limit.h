// How many descriptors tun2socks may hold. Every TCP connection and UDP flow it relays holds one,
// and a desktop session starts programs with a soft limit of 1024 while the hard limit is far
// higher: the soft limit is raised to the hard one at start (descriptor_limit_linux.cpp; Windows has
// no such limit, descriptor_limit_win32.cpp).
#pragma once

#include <cstddef>

namespace veltrano::tun2socks {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit in force after it.
std::size_t raise_descriptor_limit();

}  // namespace veltrano::tun2socks
