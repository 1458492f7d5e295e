#pragma once
// The stand-in's beacons and the connect grants made on them. A WireGuard or AmneziaWG grant gets
// a fresh client key pair and pre-shared key, and the client is added as a peer of the beacon's
// engine over its UAPI socket; ending the grant removes that peer. A Shadowsocks grant hands out
// the settings of the beacon's server.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::devservice {

struct BeaconProtocol {
  std::string code;  // "wireguard", "amnezia" or "shadowsocks"
  std::string host;
  uint16_t port = 0;
  // WireGuard and AmneziaWG
  std::string uapiSocket;
  uint32_t poolBase = 0;  // client addresses: poolBase + 2 ... poolBase + 254 (a /24)
  std::vector<std::string> dns;
  std::vector<std::string> peerAllowedIps;
  int mtu = 1420;
  nlohmann::json obfuscation;  // "Jc" ... "H4" for AmneziaWG
  // Shadowsocks
  std::string method;
  std::string password;
  std::string egress;  // the address the server's outgoing connections leave from
};

struct Beacon {
  std::string id;
  std::string code;
  std::string city;
  std::string description;
  std::string flag;  // base64 PNG
  bool isFreemium = false;
  std::vector<BeaconProtocol> protocols;
};

// Reads the beacons of a configuration file's JSON text: {"beacons": [...]}.
core::Result<std::vector<Beacon>> parseBeacons(const std::string& text);

// The search record of a beacon as the client reads it.
nlohmann::json beaconRecord(const Beacon& beacon);

struct Grant {
  std::string guid;
  std::string userGuid;
  std::string deviceFingerprint;
  std::string beaconCode;
  std::string protocol;
  std::string uapiSocket;    // empty for Shadowsocks
  std::string peerKeyHex;    // the client's public key, as the beacon knows the peer
  uint32_t clientAddress = 0;
};

class GrantBook {
 public:
  explicit GrantBook(std::vector<Beacon> beacons);

  const std::vector<Beacon>& beacons() const { return beacons_; }
  const Beacon* findBeacon(const std::string& code) const;

  // Makes a grant on `beacon` for `protocol` and returns its `Data`. Error texts are the codes the
  // service answers with ("PROTOCOL_NOT_SUPPORTED", "BEACON_UNAVAILABLE", "BEACON_FULL").
  core::Result<nlohmann::json> open(const Beacon& beacon, const std::string& protocol, const std::string& userGuid,
                                    const std::string& deviceFingerprint);
  // Ends a grant of `userGuid`: the peer leaves the beacon. False when there is no such grant.
  bool close(const std::string& grantGuid, const std::string& userGuid);
  // Ends every grant of a user (account deletion).
  void closeAllOf(const std::string& userGuid);
  // Identifiers of the open grants.
  std::vector<std::string> openGrants() const;
  // The beacon and protocol whose traffic arrives from `address` ("10.8.0.2"), if any: a client
  // address of a WireGuard or AmneziaWG pool, or a Shadowsocks server's egress address.
  std::optional<std::pair<const Beacon*, const BeaconProtocol*>> arrivedThrough(const std::string& address) const;

 private:
  void removePeer(const Grant& grant);

  const std::vector<Beacon> beacons_;
  mutable std::mutex mu_;
  std::map<std::string, Grant> grants_;  // by grant identifier
};

std::string newGuid();
std::string formatIPv4(uint32_t address);

}  // namespace veltrano::devservice
