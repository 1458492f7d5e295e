// lwIP's IPv6 reassembly timer, replaced on Windows (linked with --wrap=ip6_reass_tmr).
//
// Debian's port of lwIP turns IPV6_FRAG_COPYHEADER on only where __LP64__ is defined; 64-bit
// Windows is LLP64, so the Windows build of the stack has it off, and its reassembly timer asserts
// (and aborts) on its first run, a second after every start, because its bookkeeping does not fit
// in a fragment header with 64-bit pointers. tun2socks never hands IPv6 to the stack: the stack's
// interface takes IPv4 only (ip4_input) and IPv6 is answered before it (Ipv6Refusal), so the
// reassembly list is always empty and the timer has nothing to do.
extern "C" void __wrap_ip6_reass_tmr(void) {}
