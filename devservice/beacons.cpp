/*
 * Reads beacons and their protocols from a JSON configuration, turns each beacon into the record a
 * client searches, and keeps the connect grants made on them. GrantBook::open hands out a
 * Shadowsocks server's settings directly. For the other two protocol codes it derives the engine's
 * public key over UAPI, makes a client key pair and pre-shared key, claims the lowest free pool
 * address under mu_, and then adds the peer with uapiSet, dropping the grant if the engine
 * refuses. close and closeAllOf take grants out of the map under the lock and remove their peers
 * only after the lock is released. arrivedThrough maps a source address back to a beacon by its
 * /24 pool or its egress address.
 */
#include "devservice/beacons.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/process_log.h"
#include "devservice/uapi_client.h"

namespace veltrano::devservice {
namespace {

using Json = nlohmann::json;

// The private key is wiped when the pair is destroyed; the public key is not, since it is handed
// to the beacon in hex anyway.
struct KeyPair {
  std::string privateKey;  // 32 raw bytes
  std::string publicKey;
  ~KeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }
};

// Builds an X25519 key from the 32 raw private bytes and reads back its 32-byte public key. Any
// failure returns an empty string, which callers treat as an error.
std::string publicKeyOf(const std::string& privateKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()),
                                   privateKey.size()),
      EVP_PKEY_free);
  std::string out(32, '\0');
  size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1) {
    return {};
  }
  return out;
}

// The private key is 32 random bytes; the public half is derived from them, so it is empty if
// derivation failed.
KeyPair newKeyPair() {
  KeyPair pair;
  pair.privateKey.assign(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(pair.privateKey.data()), 32);
  pair.publicKey = publicKeyOf(pair.privateKey);
  return pair;
}

// Two lowercase hex digits per byte, so bytes 0x0a and 0xff give "0aff", as the UAPI text format
// expects for keys.
std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Odd lengths are refused, and each pair goes through %2x. For example, "0aff" gives the two bytes
// 0x0a and 0xff.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &value) != 1) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// The public key of the beacon's engine, derived from the private key its UAPI reports.
core::Result<std::string> beaconPublicKey(const std::string& socketPath) {
  // The UAPI reply is "key=value" lines. 12 is the length of "private_key=", and the value runs to
  // the next newline, or to the end if there is none. The whole reply is wiped as soon as the key
  // is copied out.
  auto state = uapiGet(socketPath);
  if (!state) return std::unexpected(state.error());
  auto at = state->find("private_key=");
  if (at == std::string::npos) return core::fail("beacon has no private key");
  auto end = state->find('\n', at);
  auto privateKey = unhex(std::string_view(*state).substr(at + 12, end - at - 12));
  OPENSSL_cleanse(state->data(), state->size());
  if (!privateKey || privateKey->size() != 32) return core::fail("beacon private key unreadable");
  std::string publicKey = publicKeyOf(*privateKey);
  OPENSSL_cleanse(privateKey->data(), privateKey->size());
  if (publicKey.empty()) return core::fail("beacon public key unavailable");
  return publicKey;
}

// A missing key and a non-string value both give an empty string, so callers test emptiness to
// mean absent.
std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> textList(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

core::Result<BeaconProtocol> parseProtocol(const Json& entry) {
  if (!entry.is_object()) return core::fail("protocol entry is not an object");
  BeaconProtocol p;
  p.code = text(entry, "Code");
  p.host = text(entry, "Host");
  auto port = entry.find("Port");
  // Port must be an unsigned integer from 1 to 65535. Both 0 and 70000 are refused before the
  // value is narrowed to uint16_t.
  if (p.host.empty() || port == entry.end() || !port->is_number_unsigned() || port->get<uint64_t>() == 0 ||
      port->get<uint64_t>() > 65535) {
    return core::failf("protocol {}: Host and Port are required", p.code);
  }
  p.port = static_cast<uint16_t>(port->get<uint64_t>());
  if (p.code == "wireguard" || p.code == "amnezia") {
    p.uapiSocket = text(entry, "Uapi");
    std::string pool = text(entry, "ClientPool");
    in_addr base{};
    if (p.uapiSocket.empty() || pool.size() < 4 || pool.substr(pool.size() - 3) != "/24" ||
        inet_pton(AF_INET, pool.substr(0, pool.size() - 3).c_str(), &base) != 1) {
      return core::failf("protocol {}: Uapi and a /24 ClientPool are required", p.code);
    }
    p.poolBase = ntohl(base.s_addr) & 0xFFFFFF00u;
    p.dns = textList(entry, "Dns");
    p.peerAllowedIps = textList(entry, "PeerAllowedIps");
    // With no PeerAllowedIps given, the client routes all IPv4 and IPv6 traffic through the
    // tunnel.
    if (p.peerAllowedIps.empty()) p.peerAllowedIps = {"0.0.0.0/0", "::/0"};
    if (auto mtu = entry.find("Mtu"); mtu != entry.end() && mtu->is_number_integer()) p.mtu = mtu->get<int>();
    if (p.code == "amnezia") p.obfuscation = entry.value("Obfuscation", Json::object());
  } else if (p.code == "shadowsocks") {
    p.method = text(entry, "Method");
    p.password = text(entry, "Password");
    p.egress = text(entry, "Egress");
    if (p.method.empty() || p.password.empty()) return core::fail("protocol shadowsocks: Method and Password are required");
  } else {
    return core::failf("unknown protocol {}", p.code);
  }
  return p;
}

// Any code other than the two named ones maps to "WireGuard"; parseProtocol lets only "wireguard"
// reach that case.
const char* protocolName(const std::string& code) {
  if (code == "amnezia") return "AmneziaWG";
  if (code == "shadowsocks") return "Shadowsocks";
  return "WireGuard";
}

}  // namespace

// Sixteen random bytes with the version nibble set to 4 and the variant's top bits set to 10,
// printed in the 8-4-4-4-12 grouping.
std::string newGuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string formatIPv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

core::Result<std::vector<Beacon>> parseBeacons(const std::string& configText) {
  // Parsing does not throw. Malformed text yields a discarded value, which fails is_object and is
  // reported as a shape error.
  auto config = Json::parse(configText, nullptr, false);
  if (!config.is_object() || !config.contains("beacons") || !config["beacons"].is_array()) {
    return core::fail("beacon configuration must be an object with a \"beacons\" list");
  }
  std::vector<Beacon> beacons;
  std::set<std::string> codes;
  for (const auto& entry : config["beacons"]) {
    if (!entry.is_object()) return core::fail("beacon entry is not an object");
    Beacon b;
    b.code = text(entry, "Code");
    // The set rejects a repeated Code, and a single duplicate fails the whole configuration.
    if (b.code.empty() || !codes.insert(b.code).second) return core::fail("every beacon needs a unique Code");
    b.id = text(entry, "Id");
    // A beacon without an Id gets a random one, which differs on every run.
    if (b.id.empty()) b.id = newGuid();
    b.city = text(entry, "City");
    b.description = text(entry, "Description");
    b.flag = text(entry, "Flag");
    b.isFreemium = entry.value("IsFreemium", false);
    auto protocols = entry.find("Protocols");
    if (protocols == entry.end() || !protocols->is_array()) return core::failf("beacon {}: no Protocols", b.code);
    for (const auto& p : *protocols) {
      auto parsed = parseProtocol(p);
      // One bad protocol entry fails the whole configuration, and its error is prefixed with the
      // beacon's code.
      if (!parsed) return core::failWrap(fmt::format("beacon {}", b.code), parsed.error());
      b.protocols.push_back(std::move(*parsed));
    }
    beacons.push_back(std::move(b));
  }
  return beacons;
}

// Each protocol shows one endpoint, its host and port. Passwords, sockets and pools stay out of
// the record.
Json beaconRecord(const Beacon& beacon) {
  Json protocols = Json::array();
  for (const auto& p : beacon.protocols) {
    protocols.push_back({{"VpnProtocolType", {{"Code", p.code}, {"Name", protocolName(p.code)}}},
                         {"VpnEndpoints", Json::array({{{"Host", p.host}, {"Port", p.port}}})}});
  }
  return {{"Id", beacon.id},         {"Code", beacon.code},           {"City", beacon.city},
          {"Description", beacon.description}, {"Flag", beacon.flag}, {"IsFreemium", beacon.isFreemium},
          {"VpnProtocols", protocols}};
}

GrantBook::GrantBook(std::vector<Beacon> beacons) : beacons_(std::move(beacons)) {}

// A linear search. The returned pointer stays valid because beacons_ is const and never resized.
const Beacon* GrantBook::findBeacon(const std::string& code) const {
  for (const auto& b : beacons_) {
    if (b.code == code) return &b;
  }
  return nullptr;
}

core::Result<Json> GrantBook::open(const Beacon& beacon, const std::string& protocol, const std::string& userGuid,
                                   const std::string& deviceFingerprint) {
  const BeaconProtocol* p = nullptr;
  // If a beacon lists the same code twice, the last entry wins.
  for (const auto& candidate : beacon.protocols) {
    if (candidate.code == protocol) p = &candidate;
  }
  if (!p) return core::fail("PROTOCOL_NOT_SUPPORTED");

  // clientAddress 0 means no address yet. A Shadowsocks grant keeps that 0 and an empty socket, so
  // removePeer skips it later.
  Grant grant{newGuid(), userGuid, deviceFingerprint, beacon.code, protocol, p->uapiSocket, {}, 0};
  if (protocol == "shadowsocks") {
    Json conf = {{"server", p->host}, {"server_port", p->port}, {"password", p->password}, {"method", p->method}};
    std::lock_guard lock(mu_);
    grants_.emplace(grant.guid, grant);
    return Json{{"Guid", grant.guid}, {"Conf", conf.dump()}};
  }

  // The engine is asked for its key before an address is claimed, so an unreachable beacon fails
  // without using up a pool slot.
  auto serverKey = beaconPublicKey(p->uapiSocket);
  if (!serverKey) {
    core::plog::warn("Beacon unavailable", {{"beacon", beacon.code}, {"error", serverKey.error()}});
    return core::fail("BEACON_UNAVAILABLE");
  }
  KeyPair client = newKeyPair();
  std::string psk(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(psk.data()), 32);
  grant.peerKeyHex = hex(client.publicKey);
  {
    // Claim the lowest free address of the pool before talking to the beacon.
    std::lock_guard lock(mu_);
    // Only grants on the same UAPI socket compete for addresses. Shadowsocks grants, with an empty
    // socket, never match a pool protocol's socket.
    std::set<uint32_t> taken;
    for (const auto& [id, g] : grants_) {
      if (g.uapiSocket == p->uapiSocket) taken.insert(g.clientAddress);
    }
    for (uint32_t host = 2; host < 255 && grant.clientAddress == 0; ++host) {
      if (!taken.contains(p->poolBase + host)) grant.clientAddress = p->poolBase + host;
    }
    if (grant.clientAddress == 0) return core::fail("BEACON_FULL");
    // The grant is stored under the same lock that chose the address, so a concurrent open cannot
    // pick the same one before uapiSet runs.
    grants_.emplace(grant.guid, grant);
  }
  // replace_allowed_ips makes the client's /32 the peer's only allowed address, replacing any an
  // earlier peer with that key had.
  std::string peer = fmt::format("public_key={}\npreshared_key={}\nreplace_allowed_ips=true\nallowed_ip={}/32\n",
                                 grant.peerKeyHex, hex(psk), formatIPv4(grant.clientAddress));
  auto added = uapiSet(p->uapiSocket, peer);
  // The text holds the pre-shared key in hex, so it is wiped right after it is sent.
  OPENSSL_cleanse(peer.data(), peer.size());
  if (!added) {
    core::plog::warn("Beacon refused the peer", {{"beacon", beacon.code}, {"error", added.error()}});
    std::lock_guard lock(mu_);
    // Dropping the grant frees its pool address for the next open.
    grants_.erase(grant.guid);
    OPENSSL_cleanse(psk.data(), psk.size());
    return core::fail("BEACON_UNAVAILABLE");
  }
  // Keys are returned in standard base64. The client's private key exists only in this reply and
  // is never stored in the grant.
  Json data = {{"Guid", grant.guid},
               {"VpnEndpoint", {{"Host", p->host}, {"Port", p->port}}},
               {"Cidr", formatIPv4(grant.clientAddress) + "/32"},
               {"Dns", p->dns},
               {"ServerPublicKey", core::base64Encode(*serverKey, core::Base64::standard)},
               {"ClientKeys",
                {{"PrivateKey", core::base64Encode(client.privateKey, core::Base64::standard)},
                 {"PresharedKey", core::base64Encode(psk, core::Base64::standard)}}},
               {"PeerAllowedIps", p->peerAllowedIps},
               {"Mtu", p->mtu},
               {"ProxyConf", nullptr}};
  OPENSSL_cleanse(psk.data(), psk.size());
  if (protocol == "amnezia") {
    for (const char* key : {"Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4"}) {
      if (p->obfuscation.contains(key)) data[key] = p->obfuscation[key];
    }
  }
  return data;
}

void GrantBook::removePeer(const Grant& grant) {
  // Grants without a socket have no peer to remove. A failed removal is only logged, because the
  // grant is already gone from the map.
  if (grant.uapiSocket.empty()) return;
  auto removed = uapiSet(grant.uapiSocket, fmt::format("public_key={}\nremove=true\n", grant.peerKeyHex));
  if (!removed) core::plog::warn("Beacon peer not removed", {{"beacon", grant.beaconCode}, {"error", removed.error()}});
}

bool GrantBook::close(const std::string& grantGuid, const std::string& userGuid) {
  Grant grant;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(grantGuid);
    // A grant belonging to another user gives the same false as a missing one.
    if (it == grants_.end() || it->second.userGuid != userGuid) return false;
    grant = it->second;
    grants_.erase(it);
  }
  // The UAPI call runs after the lock is released, so a slow beacon does not hold up other grant
  // operations.
  removePeer(grant);
  return true;
}

void GrantBook::closeAllOf(const std::string& userGuid) {
  std::vector<Grant> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = grants_.begin(); it != grants_.end();) {
      if (it->second.userGuid == userGuid) {
        ended.push_back(it->second);
        // erase returns the next iterator, which keeps the loop valid while entries are removed.
        it = grants_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& g : ended) removePeer(g);
}

std::vector<std::string> GrantBook::openGrants() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, g] : grants_) out.push_back(id);
  return out;
}

std::optional<std::pair<const Beacon*, const BeaconProtocol*>> GrantBook::arrivedThrough(
    const std::string& address) const {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  uint32_t host = ntohl(parsed.s_addr);
  for (const auto& beacon : beacons_) {
    for (const auto& p : beacon.protocols) {
      bool inPool = p.poolBase != 0 && (host & 0xFFFFFF00u) == p.poolBase;
      if (inPool || (!p.egress.empty() && p.egress == address)) return std::pair{&beacon, &p};
    }
  }
  return std::nullopt;
}

}  // namespace veltrano::devservice
