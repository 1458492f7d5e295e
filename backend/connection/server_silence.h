#pragma once
// When a tunnel takes its server for dead and reports itself in error, so that the status bridge
// treats it as a dropped connection (and the kill switch engages). Every time here is a named
// constant with its reason.
#include <cerrno>
#include <chrono>

namespace veltrano::connection {

// A WireGuard tunnel's own watch (PeerWatch), on a tick of kPeerWatchTick. Data that went to the
// server with nothing back for kSuspectAfter makes it suspect: a live server answers within a
// round trip, and one that has nothing to send answers our data with a keepalive after 10 s only,
// but TCP and DNS, which most of a user's data is, get answers at once. The watch then probes the
// server with a handshake initiation every kProbeInterval (a live server answers each within a round
// trip); nothing from it for kProbeSilenceLimit after the first probe, four probes unanswered,
// makes it dead: about 11 s after the server's last answer on a busy tunnel. An idle tunnel sends
// no data and is never suspected.
inline constexpr std::chrono::milliseconds kPeerWatchTick{500};
inline constexpr std::chrono::seconds kSuspectAfter{3};
inline constexpr std::chrono::seconds kProbeInterval{2};
inline constexpr std::chrono::seconds kProbeSilenceLimit{8};

// Errors of a send, or of the route lookup a connect makes, that say this machine has no way out
// toward the server: no route, a route that refuses, the source address gone, the interface down.
// They tell nothing about the server (the user's network is gone or changing), so they never count
// toward its verdict, and the silence before them counts no more either: what went unanswered may
// never have left the machine.
inline constexpr bool isNoNetworkError(int error) {
  return error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL || error == ENETDOWN;
}

// A machine that slept: the clock that counts sleep ran this much further than the one that does
// not between two looks of a watch. Everything unanswered before the sleep says nothing of the
// server, and the network takes seconds to come back after a resume; the watch starts afresh. Far
// above the watches' own ticks (a late tick is no sleep), far below any real suspend.
inline constexpr std::chrono::seconds kSleepGap{2};

// How tun2socks tells a dead Shadowsocks server. Its only signs are the relays' own: connections
// that cannot be opened, DNS queries without an answer, and bytes that come back.
//
// 5 s for a relay's connect: a server a few hundred milliseconds away answers a SYN within a
// second even after one lost SYN (the kernel resends after 1 s); past that the kernel would go on
// resending for two minutes, which is how long a black-holed server used to go unnoticed.
inline constexpr std::chrono::seconds kRelayConnectDeadline{5};
// 5 s for a DNS answer: what a stub resolver waits before it gives up on a query. A DNS session
// closes then, and one whose queries got no answer counts as a failure of the server.
inline constexpr std::chrono::seconds kDnsAnswerDeadline{5};
// Bytes that stop: relays were receiving from the server and nothing came on any of them for 3 s
// while connections are open. A download from a server that went silent looks like this long
// before any connect can fail; so does a pause of a healthy one, which the probe that follows
// clears at once. The suspicion dates from the moment it is noticed, not from the last byte, which
// keeps the verdict as late as a failed connect's would be.
inline constexpr std::chrono::seconds kServerStallAfter{3};
// After a failure tun2socks connects to the server itself every 2 s (with the connect deadline
// above): a connect that succeeds shows the server alive even while applications are quiet.
inline constexpr std::chrono::seconds kServerProbeInterval{2};
// The server is unresponsive when nothing answered for 8 s after the first failure and a probe
// failed meanwhile: four probes' time, so one lost SYN or a server restarting does not get there.
inline constexpr std::chrono::seconds kServerVerdictDelay{8};
// Failures older than this, with none since, are forgotten: two failures far apart are no pattern.
// Longer than a probe's connect deadline plus its interval, so failing probes keep the count alive.
inline constexpr std::chrono::seconds kServerFailureWindow{30};
// A connection the server closes before any reply may be the destination refusing, not the server
// failing: such closes count only when they reach this many distinct destinations in the window.
inline constexpr int kClosedBeforeReplyDestinations = 3;

// The lines tun2socks writes on its standard output when its server stops answering, and when it
// answers again; the Shadowsocks tunnel reads them.
inline constexpr const char* kServerUnresponsiveLine = "server unresponsive";
inline constexpr const char* kServerAnsweringLine = "server answering";

}  // namespace veltrano::connection
