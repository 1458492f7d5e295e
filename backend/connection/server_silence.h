#pragma once
// When a tunnel takes its server for dead and reports itself in error, so that the status bridge
// treats it as a dropped connection (and the kill switch engages).
//
// A Shadowsocks server: every connection to it failing (refused, timed out, closed before any
// reply) for kServerSilenceLimit, with new ones still being tried; a lossy path or a server
// restarting for a moment does not get that far.
#include <chrono>

namespace veltrano::connection {

inline constexpr std::chrono::seconds kServerSilenceLimit{15};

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

// The lines tun2socks writes on its standard output when its server stops answering, and when it
// answers again; the Shadowsocks tunnel reads them.
inline constexpr const char* kServerUnresponsiveLine = "server unresponsive";
inline constexpr const char* kServerAnsweringLine = "server answering";

}  // namespace veltrano::connection
