#pragma once
// How long a tunnel keeps trying a server that stopped answering before it reports itself in error,
// so that the status bridge treats it as a dropped connection (and the kill switch engages).
//
// 15 s: a live server answers a WireGuard handshake initiation within a round trip, and the engine
// resends an unanswered one every 5 s, so three initiations in a row go unanswered before this
// passes; a lossy path or a server restarting for a moment does not get that far. It comes on top
// of the 15 s of unanswered traffic after which the engine itself starts a new handshake; the
// status bridge then takes another 4 to 6 s to confirm the error, so a busy tunnel to a dead server
// turns into a dropped connection about 35 s after the server's last answer.
#include <chrono>

namespace veltrano::connection {

inline constexpr std::chrono::seconds kServerSilenceLimit{15};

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
