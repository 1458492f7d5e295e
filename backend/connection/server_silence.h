#pragma once
// How long a tunnel keeps trying a server that stopped answering before it reports itself in error,
// so that the status bridge treats it as a dropped connection (and the kill switch engages).
//
// 15 s: a live server answers a WireGuard handshake initiation within a round trip, and the engine
// resends an unanswered one every 5 s, so three initiations in a row go unanswered before this
// passes; a lossy path or a server restarting for a moment does not get that far. It comes on top
// of the 15 s of unanswered traffic after which the engine itself starts a new handshake; the
// status bridge then takes another 4 to 6 s to confirm the error, so a busy tunnel to a dead server
// turns into a dropped connection about 35 s after the server's last answer. A Shadowsocks server is given the same time: every connection to it failing
// (refused, timed out, closed before any reply) for this long, with new ones still being tried.
#include <chrono>

namespace veltrano::connection {

inline constexpr std::chrono::seconds kServerSilenceLimit{15};

// The lines tun2socks writes on its standard output when its server stops answering, and when it
// answers again; the Shadowsocks tunnel reads them.
inline constexpr const char* kServerUnresponsiveLine = "server unresponsive";
inline constexpr const char* kServerAnsweringLine = "server answering";

}  // namespace veltrano::connection
