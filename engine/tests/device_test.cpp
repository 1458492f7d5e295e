/*
 * Tests Device end to end. Each Node pairs a Device with an in-memory tun, a recording bind and a
 * manual clock shared by both nodes. Most devices run without threads, so every step happens only
 * when a test calls send_packets, receive_datagrams, process_handshakes, run_timers or flush.
 * DevicePair configures both nodes through ipc_set, and pump carries datagrams between them
 * through a wire filter that can watch or drop them. DeviceInternals reaches private Device
 * members to act like an engine thread. The last tests cover wiping of secrets, log contents and
 * threaded devices.
 */
#include "engine/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "engine/messages.h"
#include "fakes.h"
#include "memory_watch.h"
#include "test_util.h"

namespace veltrano::engine {

// Reaches a peer the way an engine thread holds it between looking it up and using it.
struct DeviceInternals {
  // Returns a shared owner of the peer, so the Peer object outlives a later removal for as long as
  // the caller keeps this pointer.
  static std::shared_ptr<Peer> peer(Device& device, const Key& public_key) { return device.peer_by_key(public_key); }
  static std::shared_ptr<Keypair> current_keypair(const std::shared_ptr<Peer>& peer) {
    // The keypair set is read only under the peer's own mutex.
    std::lock_guard lock(peer->mutex);
    return peer->keypairs.current();
  }
  static void send_data(Device& device, const std::shared_ptr<Peer>& peer, std::vector<std::uint8_t> packet,
                        Outbox& out) {
    const std::size_t size = packet.size();
    // send_run expects writable room before and after the packet, so the vector gets
    // kPacketHeadroom zero bytes in front and kPacketTailroom at the end, and the Packet points
    // past the headroom.
    packet.insert(packet.begin(), kPacketHeadroom, 0);
    packet.resize(packet.size() + kPacketTailroom);
    Packet run{packet.data() + kPacketHeadroom, size};
    device.send_run(peer, device.settings(), {&run, 1}, out, device.options_.clock->now());
    // The buffer is moved into the outbox so the packet memory stays alive until the outbox is
    // flushed.
    out.keep(std::move(packet));
  }
  static void send_keepalive(Device& device, const std::shared_ptr<Peer>& peer, Outbox& out) {
    device.send_keepalive(peer, device.settings(), out, device.options_.clock->now());
  }
  static void retry_handshake(Device& device, const std::shared_ptr<Peer>& peer, Outbox& out) {
    const Device::Settings settings = device.settings();  // the configuration lock comes first
    std::lock_guard lock(peer->mutex);
    // The initiation is built while both the settings snapshot and the peer lock are held.
    device.send_initiation_locked(peer, true, settings, out, device.options_.clock->now());
  }
  // The count of registered indices, used to show that a removed peer left no index behind.
  static std::size_t registered_indices(Device& device) { return device.indices_.size(); }
};

namespace {

using namespace std::chrono_literals;
using test::Buffer;

// Builds a minimal IPv4 UDP packet with a zeroed checksum. Byte 0 0x45 means version 4 with a
// 20-byte header, bytes 2 and 3 hold the big-endian total length, TTL is 64, and protocol 17 is
// UDP. For example, "hello over the tunnel" gives 20 + 21 = 41 bytes.
Buffer ipv4_packet(std::string_view from, std::string_view to, std::string_view payload) {
  Buffer p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], IpAddress::parse(from)->bytes.data(), 4);
  std::memcpy(&p[16], IpAddress::parse(to)->bytes.data(), 4);
  std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}

// Builds an IPv6 UDP packet. Bytes 4 and 5 hold the payload length, which leaves out the 40-byte
// header, so "again" gives a 45-byte packet. Next header is 17 and hop limit 64, and the addresses
// sit at offsets 8 and 24.
Buffer ipv6_packet(std::string_view from, std::string_view to, std::string_view payload) {
  Buffer p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[8], IpAddress::parse(from)->bytes.data(), 16);
  std::memcpy(&p[24], IpAddress::parse(to)->bytes.data(), 16);
  std::memcpy(&p[40], payload.data(), payload.size());
  return p;
}

std::uint32_t type_of(const test::SentDatagram& d, std::size_t offset = 0) { return load_le32(d.data.data() + offset); }

struct Node {
  std::string address;  // where the other node sends to
  test::BindRecorder binds;
  // Points at the tun object the device owns; it stays valid only while the device lives.
  test::MemoryTun* tun = nullptr;
  std::unique_ptr<Device> device;
  Key private_key = x25519_generate();
  Key public_key = x25519_public(private_key);
  Outbox out;

  Node(std::string address_, std::uint16_t port, std::shared_ptr<test::ManualClock> clock) : address(std::move(address_)) {
    binds.default_port = port;
    // Port 53 is reported busy, which lets a configuration asking for that port fail with
    // -EADDRINUSE.
    binds.busy = {53};
    auto owned = std::make_unique<test::MemoryTun>();
    tun = owned.get();
    // With run_threads false the device does nothing on its own, and the tests drive every step by
    // hand.
    auto created = Device::create(std::move(owned), DeviceOptions{.clock = clock,
                                                                  .bind_factory = binds.factory(),
                                                                  .run_threads = false});
    EXPECT_TRUE(created);
    device = std::move(*created);
  }

  void send(const Buffer& packet) {
    // Copies the packet into a buffer with the headroom and tailroom the device needs, just as
    // DeviceInternals::send_data does.
    Buffer buffer(kPacketHeadroom + packet.size() + kPacketTailroom);
    std::memcpy(buffer.data() + kPacketHeadroom, packet.data(), packet.size());
    Packet slot{buffer.data() + kPacketHeadroom, packet.size()};
    device->send_packets({&slot, 1}, out);
    // Datagrams only reach the recording bind once the outbox is flushed.
    device->flush(out);
  }

  void receive(Buffer data, const std::string& from) {
    // The datagram points into data, which lives until this call returns.
    Datagram d{data.data(), data.size(), *Endpoint::parse(from)};
    device->receive_datagrams({&d, 1}, out);
    device->flush(out);
  }

  // take_sent drains the recorder, so each call returns only what was sent since the previous
  // call. Tests call sent() without using the result just to discard datagrams.
  std::vector<test::SentDatagram> sent() { return binds.bind().take_sent(); }
  std::vector<Buffer> delivered() { return tun->take_written(); }
};

class DevicePair : public ::testing::Test {
 protected:
  // Both nodes share one clock, so advancing it moves time for both sides at once.
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  Node a{"127.0.0.1:51001", 51001, clock};
  Node b{"127.0.0.2:51002", 51002, clock};
  // Sees every datagram in flight; returning false drops it.
  std::function<bool(const Node& from, const test::SentDatagram&)> wire = [](const Node&, const auto&) { return true; };

  void SetUp() override { configure(""); }

  // device_extra goes before public_key so it lands among the interface settings rather than the
  // peer's. Each side gets the other as its only peer, with an endpoint and a /32 and a /128
  // allowed prefix.
  void configure(const std::string& device_extra) {
    ASSERT_TRUE(a.device->ipc_set("private_key=" + key_to_hex(a.private_key) + "\nlisten_port=51001\n" +
                                  device_extra + "public_key=" + key_to_hex(b.public_key) + "\nendpoint=" + b.address +
                                  "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"));
    ASSERT_TRUE(b.device->ipc_set("private_key=" + key_to_hex(b.private_key) + "\nlisten_port=51002\n" +
                                  device_extra + "public_key=" + key_to_hex(a.public_key) + "\nendpoint=" + a.address +
                                  "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n"));
  }

  // Carries datagrams between the two until both are quiet; returns how many were carried.
  std::size_t pump() {
    std::size_t carried = 0;
    // Stops after 20 rounds even if traffic never settles, and earlier at the first round that
    // carries nothing.
    for (int round = 0; round < 20; ++round) {
      std::size_t moved = 0;
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (auto& d : from->sent()) {
          if (!wire(*from, d)) continue;
          to->receive(d.data, from->address);
          ++moved;
        }
        // Received handshake messages are answered only in process_handshakes, so it runs after
        // every delivery batch.
        to->device->process_handshakes(to->out);
      }
      carried += moved;
      if (moved == 0) break;
    }
    return carried;
  }

  // One packet from a starts the handshake; the pump completes it and then delivers the staged
  // packet to b.
  void handshake() {
    a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "first"));
    pump();
    ASSERT_EQ(b.delivered().size(), 1u);
  }

  std::string peer_value(Node& node, std::string_view key) {
    const std::string text = node.device->ipc_get();
    // The search starts at the first public_key= line so interface keys cannot match; only the
    // first peer's value is found. A missing key gives an empty string.
    const auto at = text.find(std::string(key) + "=", text.find("public_key="));
    return at == std::string::npos ? "" : text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
  }
};

TEST_F(DevicePair, HandshakeThenDataBothWaysOverIPv4AndIPv6) {
  const Buffer first = ipv4_packet("10.0.0.1", "10.0.0.2", "hello over the tunnel");
  a.send(first);
  // The first packet cannot be encrypted yet, so only a handshake initiation goes out and the
  // packet is held.
  auto sent = a.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), initiation::kSize);
  EXPECT_EQ(type_of(sent[0]), 1u);
  EXPECT_EQ(sent[0].to.to_string(), b.address);
  for (auto& d : sent) b.receive(d.data, a.address);
  // b receives the initiation, but its response appears only after process_handshakes.
  b.device->process_handshakes(b.out);
  sent = b.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), response::kSize);
  EXPECT_EQ(type_of(sent[0]), 2u);
  for (auto& d : sent) a.receive(d.data, b.address);
  a.device->process_handshakes(a.out);
  sent = a.sent();
  // The response completes the handshake, and a sends the held packet right away.
  ASSERT_EQ(sent.size(), 1u);  // the staged packet, now encrypted
  EXPECT_EQ(type_of(sent[0]), 4u);
  // The layout is 16 bytes of header, 48 bytes of padded data and a 16-byte tag.
  EXPECT_EQ(sent[0].data.size(), 16u + 48u + 16u);  // 41 bytes padded to 48
  for (auto& d : sent) b.receive(d.data, a.address);
  EXPECT_EQ(b.delivered(), std::vector<Buffer>{first});

  const Buffer reply = ipv6_packet("fd00::2", "fd00::1", "and back over IPv6");
  b.send(reply);
  pump();
  EXPECT_EQ(a.delivered(), std::vector<Buffer>{reply});
  const Buffer second = ipv6_packet("fd00::1", "fd00::2", "again");
  a.send(second);
  pump();
  EXPECT_EQ(b.delivered(), std::vector<Buffer>{second});

  // Both sides record the same handshake wall time, taken from the shared manual clock.
  EXPECT_EQ(peer_value(a, "last_handshake_time_sec"), "1800000000");
  EXPECT_EQ(peer_value(b, "last_handshake_time_sec"), "1800000000");
  // a's tx_bytes counts every datagram it sent to b: the 148-byte initiation, the 80-byte first
  // packet, and 16 + 48 + 16 for "again", whose 45 bytes pad to 48.
  EXPECT_EQ(peer_value(a, "tx_bytes"), std::to_string(148 + 80 + 16 + 48 + 16));
  // b's rx_bytes equals a's tx_bytes, so no datagram was lost or counted twice.
  EXPECT_EQ(peer_value(b, "rx_bytes"), peer_value(a, "tx_bytes"));
  // a learned b's endpoint from its configuration and still shows it.
  EXPECT_EQ(peer_value(a, "endpoint"), b.address);
}

TEST_F(DevicePair, PacketsFromOutsideThePeersAllowedIpsAreDropped) {
  handshake();
  a.send(ipv4_packet("10.0.0.9", "10.0.0.2", "spoofed source"));
  a.send(ipv4_packet("10.0.0.1", "10.0.0.3", "no peer for this"));
  pump();
  EXPECT_TRUE(b.delivered().empty());
}

TEST_F(DevicePair, ReplayedTransportIsDeliveredOnce) {
  handshake();
  std::vector<test::SentDatagram> captured;
  wire = [&](const Node& from, const test::SentDatagram& d) {
    if (&from == &a) captured.push_back(d);
    return true;
  };
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "once"));
  pump();
  ASSERT_EQ(b.delivered().size(), 1u);
  ASSERT_EQ(captured.size(), 1u);
  // A second copy of the same transport datagram has to be refused by b's replay check.
  b.receive(captured[0].data, a.address);
  EXPECT_TRUE(b.delivered().empty());
}

TEST_F(DevicePair, EndpointFollowsTheSourceOfAuthenticatedPackets) {
  handshake();
  // pump uses a.address as the source of everything a sends, so b now sees a coming from a new
  // place.
  a.address = "127.0.0.9:40000";  // a moved
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "from a new place"));
  pump();
  EXPECT_EQ(peer_value(b, "endpoint"), "127.0.0.9:40000");
  b.send(ipv4_packet("10.0.0.2", "10.0.0.1", "reply"));
  // b's reply goes to the source of the last authenticated packet, not to the configured endpoint.
  const auto sent = b.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.to_string(), "127.0.0.9:40000");
}

TEST_F(DevicePair, InvalidDatagramsChangeNothing) {
  handshake();
  const std::string before_a = a.device->ipc_get();
  const std::string before_b = b.device->ipc_get();
  std::vector<Buffer> junk;
  // The sizes sit at and around lengths used elsewhere in these tests (the 32-byte empty
  // transport, the 92-byte response and the 148-byte initiation), plus empty, tiny and very large
  // inputs. Every size is paired with each type value.
  for (std::size_t size : {0, 1, 3, 4, 31, 32, 33, 63, 64, 65, 91, 92, 93, 147, 148, 149, 1500, 65535}) {
    for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 0xffffffffu}) {
      Buffer d(size);
      random_bytes(d);
      if (size >= 4) store_le32(d.data(), type);
      junk.push_back(d);
    }
  }
  for (auto& d : junk) {
    b.receive(d, a.address);
    // The same junk also arrives from an unknown IPv6 source.
    b.receive(d, "[fd00::99]:1");
  }
  b.device->process_handshakes(b.out);
  EXPECT_TRUE(b.sent().empty());
  EXPECT_TRUE(b.delivered().empty());
  // Unchanged ipc_get text means no endpoint moved and no counter or handshake time changed.
  EXPECT_EQ(b.device->ipc_get(), before_b);
  EXPECT_EQ(a.device->ipc_get(), before_a);
  // The session still works.
  const Buffer after = ipv4_packet("10.0.0.1", "10.0.0.2", "still fine");
  a.send(after);
  pump();
  EXPECT_EQ(b.delivered(), std::vector<Buffer>{after});
}

TEST_F(DevicePair, InitiatorRekeysAfter120SecondsAndStopsUsingKeysAfter180) {
  handshake();
  // At 119 s the keys are still fresh, so only a transport message goes out.
  clock->advance(119s);
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "young keys"));
  auto sent = a.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 4u);

  clock->advance(2s);  // 121 s: data still flows on the old keys, and a new handshake starts
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "old keys"));
  sent = a.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(type_of(sent[0]), 1u);
  EXPECT_EQ(type_of(sent[1]), 4u);

  clock->advance(60s);  // 181 s and the handshake was lost: the keys are no longer used
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "rejected keys"));
  sent = a.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 1u);
  // A transport message on the expired keys is refused by the receiver as well.
  b.send(ipv4_packet("10.0.0.2", "10.0.0.1", "too late"));
  // Only the transport messages from b are handed to a; anything else b sent is ignored.
  for (auto& d : b.sent()) {
    if (type_of(d) == 4u) a.receive(d.data, b.address);
  }
  EXPECT_TRUE(a.delivered().empty());
  // Completing the new handshake delivers what waited.
  for (auto& d : sent) b.receive(d.data, a.address);
  b.device->process_handshakes(b.out);
  pump();
  const auto delivered = b.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  // The packet queued while the keys were refused is the one delivered after the new handshake.
  EXPECT_EQ(delivered[0], ipv4_packet("10.0.0.1", "10.0.0.2", "rejected keys"));
}

TEST_F(DevicePair, KeepaliveAfterTenSecondsOfSilenceAndHandshakeRetries) {
  handshake();
  // Right after the handshake nothing is due yet.
  b.device->run_timers(b.out);
  EXPECT_TRUE(b.sent().empty());
  clock->advance(10s);
  // b received data and sent nothing back for 10 s, so it sends a keepalive: an empty transport
  // message of kMinSize bytes.
  b.device->run_timers(b.out);
  const auto sent = b.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 4u);
  EXPECT_EQ(sent[0].data.size(), transport::kMinSize);

  // a's data goes unanswered: after 15 s a starts a new handshake and retries it every 5 s.
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "anyone there?"));
  // This drops a's transport message so that b never answers it.
  a.sent();
  // Adding kMaxJitter moves time past the deadline whatever jitter the timer picked.
  clock->advance(15s + kMaxJitter);
  a.device->run_timers(a.out);
  auto retried = a.sent();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(type_of(retried[0]), 1u);
  // Each later retry comes one kRekeyTimeout, plus jitter, after the one before.
  clock->advance(kRekeyTimeout + kMaxJitter);
  a.device->run_timers(a.out);
  retried = a.sent();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(type_of(retried[0]), 1u);
}

TEST_F(DevicePair, KeysAreZeroedAfter540SecondsWithoutHandshake) {
  handshake();
  // A response to a's pending initiation would still complete before the deadline; afterwards the
  // handshake state is gone and the same response is ignored.
  clock->advance(121s);
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "rekey"));
  std::vector<test::SentDatagram> initiation;
  for (auto& d : a.sent()) {
    if (type_of(d) == 1u) initiation.push_back(d);
  }
  ASSERT_EQ(initiation.size(), 1u);
  b.receive(initiation[0].data, a.address);
  b.device->process_handshakes(b.out);
  const auto response = b.sent();
  ASSERT_EQ(response.size(), 1u);
  // This moves time to 540 s after the handshake, and run_timers then drops a's handshake state.
  clock->advance(540s - 121s);
  a.device->run_timers(a.out);
  a.sent();
  a.receive(response[0].data, b.address);
  a.device->process_handshakes(a.out);
  EXPECT_TRUE(a.sent().empty());  // no keepalive: the response found no handshake
  // The last handshake time is unchanged, so the late response was not accepted.
  EXPECT_EQ(peer_value(a, "last_handshake_time_sec"), "1800000000");
}

// Initiations that pass mac1 for `node` and nothing else, as a flood would send them.
Buffer flood_initiation(const Node& node) {
  // The rest of the message is random, so it passes mac1 but can never decrypt.
  Buffer message(initiation::kSize);
  random_bytes(message);
  store_le32(message.data(), 1);
  // The mac1 key is the hash of the label and the responder's public key, and the MAC covers every
  // byte before the mac1 field.
  const Key mac1_key = blake2s({test::text("mac1----"), node.public_key});
  const Mac mac1 = blake2s_mac(mac1_key, {Bytes(message.data(), initiation::kMac1)});
  std::copy(mac1.begin(), mac1.end(), message.begin() + initiation::kMac1);
  // A zero mac2 field stands for a sender that holds no cookie.
  std::fill(message.begin() + initiation::kMac2, message.end(), 0);
  return message;
}

TEST_F(DevicePair, LoadedResponderAnswersWithCookiesAndAcceptsTheirMac2) {
  const std::string flooder = "127.0.0.66:6666";
  auto flood = [&] {
    for (int i = 0; i < 200; ++i) b.receive(flood_initiation(b), flooder);
  };
  auto cookies_to = [](const std::vector<test::SentDatagram>& sent, const std::string& to) {
    return std::count_if(sent.begin(), sent.end(), [&](const auto& d) {
      return d.to.to_string() == to && d.data.size() == cookie_reply::kSize && type_of(d) == 3u;
    });
  };
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "under load"));
  const auto first = a.sent();
  ASSERT_EQ(first.size(), 1u);
  // By the counts checked below, 128 initiations are queued and the other 72 get cookie replies.
  flood();  // the queue fills to the load mark; the rest of the flood gets cookies
  b.receive(first[0].data, a.address);
  auto sent = b.sent();
  EXPECT_EQ(cookies_to(sent, flooder), 200 - 128);
  // a's real initiation comes after the flood, so it also gets a cookie instead of being queued.
  ASSERT_EQ(cookies_to(sent, a.address), 1);
  EXPECT_EQ(sent.size(), 200u - 128u + 1u);
  for (const auto& d : sent) {
    if (d.to.to_string() == a.address) a.receive(d.data, b.address);
  }
  // a stores the cookie and sends nothing until its next retry.
  EXPECT_TRUE(a.sent().empty());
  b.device->process_handshakes(b.out);
  EXPECT_TRUE(b.sent().empty());  // the flood does not decrypt

  // The retry carries mac2 and is answered although b is loaded again.
  clock->advance(kRekeyTimeout + kMaxJitter);
  a.device->run_timers(a.out);
  const auto retry = a.sent();
  ASSERT_EQ(retry.size(), 1u);
  flood();
  b.receive(retry[0].data, a.address);
  // The earlier process_handshakes emptied the queue, so the second flood again fills 128 slots
  // and draws 72 cookies.
  b.device->process_handshakes(b.out);
  sent = b.sent();
  EXPECT_EQ(cookies_to(sent, flooder), 200 - 128);
  std::vector<test::SentDatagram> answers;
  for (auto& d : sent) {
    if (d.to.to_string() == a.address) answers.push_back(d);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(type_of(answers[0]), 2u);
  a.receive(answers[0].data, b.address);
  a.device->process_handshakes(a.out);
  // a's response handling sends the held packet, which b delivers.
  for (auto& d : a.sent()) b.receive(d.data, a.address);
  EXPECT_EQ(b.delivered().size(), 1u);
}

// A flooder that answers cookie replies gets no more than its token bucket into the queue of a
// loaded responder, while another source still gets through.
TEST_F(DevicePair, LoadedResponderLimitsHandshakesWithValidMac2PerSource) {
  const std::string flooder = "127.0.0.66:6666";
  // This fills the queue exactly to 128 with no cookie replies.
  for (int i = 0; i < 128; ++i) b.receive(flood_initiation(b), flooder);  // up to the load mark
  ASSERT_EQ(b.device->pending_handshakes(), 128u);
  const Buffer asking = flood_initiation(b);
  b.receive(asking, flooder);
  const auto replies = b.sent();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(type_of(replies[0]), 3u);
  // The flooder takes the cookie as a real initiator would.
  const Key cookie_key = blake2s({test::text("cookie--"), b.public_key});
  std::array<std::uint8_t, kXNonceSize> nonce;
  std::copy_n(replies[0].data.begin() + cookie_reply::kNonce, nonce.size(), nonce.begin());
  Mac cookie;
  ASSERT_TRUE(xchacha_open(cookie_key, nonce, {replies[0].data.data() + cookie_reply::kCookie, kMacSize + kTagSize},
                           {asking.data() + initiation::kMac1, kMacSize}, cookie.data()));
  auto with_cookie = [&] {
    Buffer message = flood_initiation(b);
    // mac2 is a MAC keyed by the cookie over every byte before the mac2 field.
    const Mac mac2 = blake2s_mac(cookie, {Bytes(message.data(), initiation::kMac2)});
    std::copy(mac2.begin(), mac2.end(), message.begin() + initiation::kMac2);
    return message;
  };
  for (int i = 0; i < 50; ++i) b.receive(with_cookie(), flooder);
  EXPECT_TRUE(b.sent().empty());  // valid mac2: no more cookie replies
  // Of the 50 messages with valid mac2, only kBurst are queued; the rest are dropped without a
  // reply.
  EXPECT_EQ(b.device->pending_handshakes(), 128u + HandshakeRateLimiter::kBurst);
  clock->advance(50ms);
  for (int i = 0; i < 50; ++i) b.receive(with_cookie(), flooder);
  // 50 ms of clock lets exactly one more message into the queue.
  EXPECT_EQ(b.device->pending_handshakes(), 128u + HandshakeRateLimiter::kBurst + 1);
}

TEST_F(DevicePair, ObfuscatedHandshakeAndDataOnTheWire) {
  // jc, jmin and jmax ask for three junk datagrams of 50 to 60 bytes. s1 and s2 put 17 and 23
  // bytes in front of initiations and responses, and h1 to h4 replace the message type numbers.
  configure("jc=3\njmin=50\njmax=60\ns1=17\ns2=23\nh1=1111\nh2=2222\nh3=3333\nh4=4444\n");
  std::vector<std::pair<const Node*, test::SentDatagram>> seen;
  wire = [&](const Node& from, const test::SentDatagram& d) {
    seen.emplace_back(&from, d);
    return true;
  };
  handshake();
  ASSERT_EQ(seen.size(), 6u);  // three junk, initiation, response, data
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, &a);
    EXPECT_GE(seen[i].second.data.size(), 50u);
    EXPECT_LE(seen[i].second.data.size(), 60u);
  }
  // The initiation is its 148 bytes plus the 17-byte prefix, with the replaced type right after
  // the prefix.
  EXPECT_EQ(seen[3].second.data.size(), 17u + 148u);
  EXPECT_EQ(type_of(seen[3].second, 17), 1111u);
  EXPECT_EQ(seen[4].first, &b);
  EXPECT_EQ(seen[4].second.data.size(), 23u + 92u);
  EXPECT_EQ(type_of(seen[4].second, 23), 2222u);
  // Transport messages get no prefix, so the replaced type sits at offset 0.
  EXPECT_EQ(type_of(seen[5].second), 4444u);
}

TEST_F(DevicePair, MismatchedObfuscationDoesNotConnect) {
  ASSERT_TRUE(a.device->ipc_set("h1=1111\nh2=2222\nh3=3333\nh4=4444\n"));
  // Only h1 differs, so b does not recognise a's initiation.
  ASSERT_TRUE(b.device->ipc_set("h1=1112\nh2=2222\nh3=3333\nh4=4444\n"));
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "x"));
  pump();
  EXPECT_TRUE(b.delivered().empty());
  // A value of 0 means b never completed a handshake.
  EXPECT_EQ(peer_value(b, "last_handshake_time_sec"), "0");
}

TEST_F(DevicePair, PresharedKeyMismatchDoesNotConnect) {
  const std::string psk = std::string(64, '7');
  // a now has a preshared key for b that b does not have, so the handshake cannot complete.
  ASSERT_TRUE(a.device->ipc_set("public_key=" + key_to_hex(b.public_key) + "\npreshared_key=" + psk + "\n"));
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "x"));
  pump();
  EXPECT_TRUE(b.delivered().empty());
  ASSERT_TRUE(b.device->ipc_set("public_key=" + key_to_hex(a.public_key) + "\npreshared_key=" + psk + "\n"));
  // After b gets the same key, a's next timed retry completes the handshake and the held packet
  // arrives.
  clock->advance(kRekeyTimeout + kMaxJitter);
  a.device->run_timers(a.out);
  pump();
  EXPECT_EQ(b.delivered().size(), 1u);
}

TEST_F(DevicePair, SettingTheSamePrivateKeyAgainKeepsTheSessions) {
  handshake();
  // A configuration pushed again as a whole carries the same key: the session goes on.
  ASSERT_TRUE(a.device->ipc_set("private_key=" + key_to_hex(a.private_key) + "\n"));
  const Buffer packet = ipv4_packet("10.0.0.1", "10.0.0.2", "same key");
  a.send(packet);
  auto sent = a.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 4u);
  b.receive(sent[0].data, a.address);
  EXPECT_EQ(b.delivered(), std::vector<Buffer>{packet});
  // Another key ends the sessions: the next packet waits for a handshake.
  clock->advance(kRekeyTimeout);
  ASSERT_TRUE(a.device->ipc_set("private_key=" + key_to_hex(x25519_generate()) + "\n"));
  a.send(packet);
  sent = a.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 1u);
}

TEST_F(DevicePair, ARemovedPeerStillHeldByAThreadSendsAndRegistersNothing) {
  handshake();
  // The pointer keeps the Peer alive after it has been removed from the device.
  const auto held = DeviceInternals::peer(*a.device, b.public_key);
  ASSERT_TRUE(held);
  ASSERT_TRUE(a.device->ipc_set("public_key=" + key_to_hex(b.public_key) + "\nremove=true\n"));
  // Removing the peer unregisters all of its indices.
  ASSERT_EQ(DeviceInternals::registered_indices(*a.device), 0u);
  struct Action {
    std::string name;
    std::function<void()> run;
  };
  const Action actions[] = {
      {"data", [&] { DeviceInternals::send_data(*a.device, held, ipv4_packet("10.0.0.1", "10.0.0.2", "x"), a.out); }},
      {"keepalive", [&] { DeviceInternals::send_keepalive(*a.device, held, a.out); }},
      {"handshake retry", [&] { DeviceInternals::retry_handshake(*a.device, held, a.out); }},
  };
  for (const auto& action : actions) {
    action.run();
    a.device->flush(a.out);
    // Data, a keepalive and a handshake retry through the removed peer must neither send anything
    // nor register an index again.
    EXPECT_TRUE(a.sent().empty()) << action.name;
    EXPECT_EQ(DeviceInternals::registered_indices(*a.device), 0u) << action.name;
  }
}

TEST_F(DevicePair, EitherSideAsksForNewKeysAfter2To60Messages) {
  handshake();
  struct Case {
    std::string name;
    Node* node;
    const Key* other;
    std::uint64_t sent_before;
    bool initiation;
  };
  const Case cases[] = {
      {"responder below the limit", &b, &a.public_key, kRekeyAfterMessages - 1, false},
      {"responder at the limit", &b, &a.public_key, kRekeyAfterMessages, true},
      {"initiator at the limit", &a, &b.public_key, kRekeyAfterMessages, true},
  };
  for (const auto& c : cases) {
    clock->advance(kRekeyTimeout);  // initiations are at least this far apart
    const auto keypair = DeviceInternals::current_keypair(DeviceInternals::peer(*c.node->device, *c.other));
    ASSERT_TRUE(keypair) << c.name;
    // The send counter is set directly so the next packet lands just below or exactly at
    // kRekeyAfterMessages.
    keypair->send_counter.store(c.sent_before);
    c.node->send(c.node == &a ? ipv4_packet("10.0.0.1", "10.0.0.2", "x") : ipv4_packet("10.0.0.2", "10.0.0.1", "x"));
    const auto sent = c.node->sent();
    ASSERT_FALSE(sent.empty()) << c.name;
    // At the limit an initiation goes out first, yet the packet still follows as transport on the
    // old keys.
    EXPECT_EQ(type_of(sent.front()) == 1u, c.initiation) << c.name;
    EXPECT_EQ(type_of(sent.back()), 4u) << c.name;
  }
}

// A thread's cipher contexts keep no session key once its batch is done.
TEST_F(DevicePair, CipherContextsForgetTheSessionKeyAfterEachBatch) {
  handshake();
  const auto keypair = DeviceInternals::current_keypair(DeviceInternals::peer(*a.device, b.public_key));
  ASSERT_TRUE(keypair);
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "sealed"));
  // The count of live crypto library allocations holding the send key must be zero after sealing,
  // and again after b has opened the packet.
  EXPECT_EQ(test::live_openssl_blocks_holding(keypair->send_key), 0);
  for (auto& d : a.sent()) b.receive(d.data, a.address);  // b opens with the same key
  ASSERT_EQ(b.delivered().size(), 1u);
  EXPECT_EQ(test::live_openssl_blocks_holding(keypair->send_key), 0);
}

TEST_F(DevicePair, InitiateHandshakeSendsOneInitiationWithoutWaitingForData) {
  // An unknown public key is refused and nothing is sent.
  EXPECT_FALSE(a.device->initiate_handshake(x25519_public(x25519_generate())));
  ASSERT_TRUE(a.device->initiate_handshake(b.public_key));
  auto sent = a.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 1u);
  EXPECT_EQ(sent[0].to.to_string(), b.address);

  EXPECT_TRUE(a.device->initiate_handshake(b.public_key));  // within the retry interval: nothing more
  EXPECT_TRUE(a.sent().empty());

  for (auto& d : sent) b.receive(d.data, a.address);
  pump();
  const auto seen = a.device->peer_liveness(b.public_key);
  ASSERT_TRUE(seen);
  // last_handshake takes the manual clock's wall time at completion.
  EXPECT_EQ(seen->last_handshake, clock->wall());
}

TEST_F(DevicePair, LivenessTellsWhatWasHeardAndWhatIsOutstanding) {
  EXPECT_FALSE(a.device->peer_liveness(x25519_public(x25519_generate())));
  auto liveness = [&](Node& node, const Key& peer) {
    const auto found = node.device->peer_liveness(peer);
    EXPECT_TRUE(found);
    return found.value_or(PeerLiveness{});
  };
  PeerLiveness seen = liveness(a, b.public_key);
  // Before any traffic every field is empty.
  EXPECT_FALSE(seen.last_handshake || seen.last_received || seen.handshake_started || seen.sent_since_received);

  const SteadyTime started = clock->now();
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "lost"));
  a.sent();  // the initiation is lost
  clock->advance(kRekeyTimeout + kMaxJitter);
  a.device->run_timers(a.out);  // the retry gets through
  seen = liveness(a, b.public_key);
  // handshake_started keeps the time of the first initiation, and the timed retry counts once.
  EXPECT_EQ(seen.handshake_started, started);
  EXPECT_EQ(seen.handshake_retries, 1);
  EXPECT_TRUE(seen.sent_since_received);
  EXPECT_FALSE(seen.last_received);

  pump();
  const SteadyTime answered = clock->now();
  seen = liveness(a, b.public_key);
  // Completing the handshake clears handshake_started.
  EXPECT_FALSE(seen.handshake_started);
  EXPECT_EQ(seen.last_handshake, clock->wall());
  EXPECT_EQ(seen.last_received, answered);
  // The held packet went out after the response, so a has now sent since it last received.
  EXPECT_TRUE(seen.sent_since_received);  // the waiting packet went out after the response

  clock->advance(3s);
  b.send(ipv4_packet("10.0.0.2", "10.0.0.1", "reply"));
  pump();
  seen = liveness(a, b.public_key);
  EXPECT_EQ(seen.last_received, clock->now());
  EXPECT_FALSE(seen.sent_since_received);
  // last_handshake keeps the earlier time and does not move with later data.
  EXPECT_EQ(seen.last_handshake, clock->wall() - 3s);
}

TEST_F(DevicePair, DataStaysUnansweredUntilThePeerShowsItHearsUs) {
  auto unanswered = [&] { return a.device->peer_liveness(b.public_key).value().data_unanswered_since; };
  const SteadyTime queued = clock->now();
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "first"));  // waits for a handshake
  // A packet held for a handshake counts as unanswered from the moment it was queued.
  EXPECT_EQ(unanswered(), queued);

  clock->advance(1s);
  pump();  // the response shows that b hears a; the waiting packet goes out after it
  // The response resets the mark, and the held packet sent just after it starts a new one at the
  // current time.
  EXPECT_EQ(unanswered(), clock->now());

  clock->advance(1s);
  b.send(ipv4_packet("10.0.0.2", "10.0.0.1", "reply"));
  pump();
  // Data arriving from b clears the mark.
  EXPECT_FALSE(unanswered());

  // b can still send but no longer hears a: its initiation, which a answers, answers nothing.
  wire = [&](const Node& from, const auto&) { return &from == &b; };
  clock->advance(1s);
  const SteadyTime lost = clock->now();
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "lost"));
  ASSERT_TRUE(b.device->initiate_handshake(a.public_key));
  pump();
  // b's initiation, and a's response to it, do not count as an answer to a's data, so the mark
  // stays at the time of the lost packet.
  EXPECT_EQ(unanswered(), lost);
}

TEST_F(DevicePair, AProbeGoesOutWithinTheRetryInterval) {
  // An unknown key is refused.
  EXPECT_FALSE(a.device->probe_peer(x25519_public(x25519_generate())));
  ASSERT_TRUE(a.device->initiate_handshake(b.public_key));
  EXPECT_EQ(a.sent().size(), 1u);
  ASSERT_TRUE(a.device->initiate_handshake(b.public_key));
  EXPECT_TRUE(a.sent().empty());
  // Unlike initiate_handshake, probe_peer sends an initiation even within the retry interval.
  ASSERT_TRUE(a.device->probe_peer(b.public_key));
  const auto probe = a.sent();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(type_of(probe[0]), 1u);
}

TEST_F(DevicePair, ConfigurationGetShowsWhatWasSet) {
  ASSERT_TRUE(a.device->ipc_set("fwmark=51\npublic_key=" + key_to_hex(b.public_key) +
                                "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/16\nallowed_ip=fd09::/64\n"
                                "persistent_keepalive_interval=25\n"));
  // The output order is fixed. An unset preshared key shows as 64 zeros, and a blank line ends the
  // output.
  const std::string expected = "private_key=" + key_to_hex(a.private_key) +
                               "\nlisten_port=51001\nfwmark=51\npublic_key=" + key_to_hex(b.public_key) +
                               "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\nendpoint=" +
                               b.address +
                               "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                               "persistent_keepalive_interval=25\nallowed_ip=10.9.0.0/16\nallowed_ip=fd09::/64\n"
                               "errno=0\n\n";
  EXPECT_EQ(a.device->ipc_get(), expected);
  // The fwmark is passed on to the bind.
  EXPECT_EQ(a.binds.bind().mark(), 51u);
}

TEST_F(DevicePair, RefusedConfigurationLeavesNothingHalfApplied) {
  const std::string before = a.device->ipc_get();
  const std::string other = key_to_hex(x25519_public(x25519_generate()));
  struct Case {
    std::string text;
    int code;
  };
  // Each request is refused with the given error, and settings that parsed fine before the bad
  // line, such as the listen port and the new peer in the first case, must not stay applied.
  const Case cases[] = {
      {"listen_port=51009\npublic_key=" + other + "\nallowed_ip=10.5.0.0/16\nendpoint=bad\n", -EINVAL},
      {"replace_peers=true\nh1=2\n", -EINVAL},
      {"replace_peers=true\ns1=0\ns2=56\n", -EINVAL},
      {"replace_peers=true\nlisten_port=53\n", -EADDRINUSE},
      {"replace_peers=true\nprivate_key=" + std::string(64, '1') + "\n# Error: invalid private key format\n", -EPROTO},
  };
  for (const auto& c : cases) {
    const auto result = a.device->ipc_set(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().code, c.code) << c.text;
    EXPECT_EQ(a.device->ipc_get(), before) << c.text;
  }
}

TEST_F(DevicePair, PeersAreAddedUpdatedAndRemoved) {
  const Key third = x25519_public(x25519_generate());
  const std::string peer = "public_key=" + key_to_hex(third) + "\n";
  // update_only does not create an unknown peer.
  ASSERT_TRUE(a.device->ipc_set(peer + "update_only=true\nallowed_ip=10.7.0.0/16\n"));
  EXPECT_EQ(a.device->ipc_get().find(key_to_hex(third)), std::string::npos);
  ASSERT_TRUE(a.device->ipc_set(peer + "allowed_ip=10.0.0.2/32\n"));  // takes the prefix from b
  EXPECT_NE(a.device->ipc_get().find(key_to_hex(third)), std::string::npos);
  a.send(ipv4_packet("10.0.0.1", "10.0.0.2", "x"));
  EXPECT_TRUE(a.sent().empty());  // the new peer has no endpoint
  ASSERT_TRUE(a.device->ipc_set(peer + "remove=true\n"));
  EXPECT_EQ(a.device->ipc_get().find(key_to_hex(third)), std::string::npos);
  // A peer with the interface's own key is ignored.
  ASSERT_TRUE(a.device->ipc_set("public_key=" + key_to_hex(a.public_key) + "\nallowed_ip=10.8.0.0/16\n"));
  EXPECT_EQ(a.device->ipc_get().find("public_key=" + key_to_hex(a.public_key)), std::string::npos);
  // replace_peers with no peer lines removes every peer.
  ASSERT_TRUE(a.device->ipc_set("replace_peers=true\n"));
  EXPECT_EQ(a.device->ipc_get().find("public_key="), std::string::npos);
}

std::vector<std::uint8_t> bytes_of(const Key& key) { return {key.begin(), key.end()}; }
std::vector<std::uint8_t> bytes_of(const SecretString& text) { return {text.begin(), text.end()}; }
// Builds the hex text in a SecretString, so the test makes no ordinary string copy of the key.
SecretString hex_of(const Key& key) {
  SecretString out;
  append_key_hex(out, key);
  return out;
}

// Keys given in a configuration, the static-static result made of them and the "get" text leave
// no copy in memory the device frees, when a peer is removed or the device closes. The requests
// are built the same careful way, and the caller wipes the answer it got.
TEST(DeviceSecrets, KeysLeaveNoCopyInFreedMemory) {
  const Key private_key = x25519_generate();
  const Key peer_public = x25519_public(x25519_generate());
  const Key preshared = x25519_generate();
  Key static_static;
  ASSERT_TRUE(x25519(static_static, private_key, peer_public));
  std::vector<std::vector<std::uint8_t>> watched = {bytes_of(private_key), bytes_of(preshared), bytes_of(static_static),
                                                     bytes_of(hex_of(private_key)), bytes_of(hex_of(preshared))};
  // From here until stop_watching_freed, freed memory is checked for any of these byte patterns:
  // the raw keys, the static-static secret and the hex texts.
  test::watch_freed(std::move(watched));
  {
    test::BindRecorder binds{.default_port = 51001};
    auto created = Device::create(std::make_unique<test::MemoryTun>(),
                                  DeviceOptions{.bind_factory = binds.factory(), .run_threads = false});
    ASSERT_TRUE(created);
    Device& device = **created;
    SecretString peer = "public_key=" + hex_of(peer_public) + "\n";
    SecretString request = "private_key=" + hex_of(private_key) + "\n" + peer + "preshared_key=" + hex_of(preshared) +
                           "\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.3/32\nallowed_ip=10.0.0.4/32\n";
    ASSERT_TRUE(device.ipc_set(request));
    std::string state = device.ipc_get();
    EXPECT_NE(state.find(std::string_view(hex_of(preshared))), std::string::npos);
    // The caller wipes its copy of the ipc_get text, which contains the preshared key.
    secure_zero(state.data(), state.size());
    // Removing and adding the peer again, then closing, covers both ways a device frees its keys.
    ASSERT_TRUE(device.ipc_set(peer + "remove=true\n"));
    ASSERT_TRUE(device.ipc_set(request));
    device.close();
  }
  // Zero means no freed block held any watched pattern.
  EXPECT_EQ(test::stop_watching_freed(), 0u);
}

TEST(DeviceSecrets, CookieSecretIsWipedWithTheChecker) {
  alignas(CookieChecker) std::uint8_t storage[sizeof(CookieChecker)];
  // Placement new in stack storage lets the test read the object's bytes after its destructor has
  // run.
  auto* checker = new (storage) CookieChecker;
  const Key responder = x25519_public(x25519_generate());
  checker->set_public_key(responder);
  Buffer message(initiation::kSize);
  random_bytes(message);
  const std::uint8_t source[18] = {10, 0, 0, 1};
  std::uint8_t reply[cookie_reply::kSize];
  checker->make_reply(message, 1, source, SteadyTime{} + 1h, reply);
  std::array<std::uint8_t, kXNonceSize> nonce;
  std::copy_n(reply + cookie_reply::kNonce, nonce.size(), nonce.begin());
  Mac cookie;
  // The cookie key is the hash of the label and the responder's public key, and the associated
  // data is the message's mac1, as in the flood test above.
  ASSERT_TRUE(xchacha_open(blake2s({test::text("cookie--"), responder}), nonce,
                           {reply + cookie_reply::kCookie, kMacSize + kTagSize},
                           {message.data() + initiation::kMac1, kMacSize}, cookie.data()));
  checker->~CookieChecker();
  // No 32 bytes left of the object are the secret that made the cookie.
  for (std::size_t at = 0; at + kKeySize <= sizeof storage; ++at) {
    const Bytes window(storage + at, kKeySize);
    ASSERT_NE(blake2s_mac(window, {Bytes(source)}), cookie) << at;
  }
}

TEST(DeviceLog, RefusedLinesAreLoggedByKeyNameOnly) {
  std::vector<std::string> logged;
  test::BindRecorder binds{.default_port = 51001};
  auto created = Device::create(std::make_unique<test::MemoryTun>(),
                                DeviceOptions{.bind_factory = binds.factory(),
                                              .logger = [&](LogLevel, std::string_view line) { logged.emplace_back(line); },
                                              .run_threads = false});
  ASSERT_TRUE(created);
  const std::string secret = key_to_hex(x25519_generate());
  const std::string peer = "public_key=" + key_to_hex(x25519_public(x25519_generate())) + "\n";
  // Each line carries the secret after a wrong separator, with an extra character, with one
  // character missing, or in a field that does not take keys.
  const std::string mistyped[] = {
      "private_key " + secret + "\n",
      "private_key=" + secret + "0\n",
      peer + "preshared_key: " + secret + "\n",
      peer + "preshared_key=" + secret.substr(1) + "\n",
      peer + "endpoint=" + secret + "\n",
      peer + "allowed_ip=" + secret + "\n",
  };
  for (const auto& text : mistyped) {
    const auto result = (*created)->ipc_set(text);
    ASSERT_FALSE(result) << text;
    // The 40 characters from offset 1 are found in every mistyped form, including the one without
    // its first character.
    EXPECT_EQ(result.error().message.find(secret.substr(1, 40)), std::string::npos) << result.error().message;
  }
  // Each refused request writes exactly one log line, and no line contains the secret.
  ASSERT_EQ(logged.size(), std::size(mistyped));
  for (const auto& line : logged) EXPECT_EQ(line.find(secret.substr(1, 40)), std::string::npos) << line;
}

// A listen port change can replace the bind while datagrams from its buffer are being handled:
// the adapter's first write changes the port before it reads the packet it was given. With a
// thread per direction, and (below 4 cores) with one thread that polls adapter and bind together.
TEST(DeviceThreads, ListenPortChangeWhileDatagramsAreHandledKeepsTheirBuffer) {
  // Both runs use real threads, because run_threads keeps its default.
  for (const bool pollable : {false, true}) {
    SCOPED_TRACE(pollable ? "adapter and bind polled together" : "a thread per direction");
    auto clock = std::make_shared<test::ManualClock>();
    Node a{"127.0.0.1:51001", 51001, clock};
    test::BindRecorder binds{.default_port = 51002, .pollable = pollable};
    auto owned_tun = std::make_unique<test::MemoryTun>();
    test::MemoryTun* tun = owned_tun.get();
    auto created = Device::create(std::move(owned_tun), DeviceOptions{.bind_factory = binds.factory()});
    ASSERT_TRUE(created) << created.error();
    Device& b = **created;
    const Key b_private = x25519_generate();
    ASSERT_TRUE(a.device->ipc_set("private_key=" + key_to_hex(a.private_key) + "\npublic_key=" +
                                  key_to_hex(x25519_public(b_private)) + "\nendpoint=127.0.0.2:51002\n"
                                  "allowed_ip=10.0.0.2/32\n"));
    ASSERT_TRUE(b.ipc_set("private_key=" + key_to_hex(b_private) + "\npublic_key=" + key_to_hex(a.public_key) +
                          "\nendpoint=" + a.address + "\nallowed_ip=10.0.0.1/32\n"));
    test::RecordingBind& first_bind = binds.bind();
    const Buffer packet = ipv4_packet("10.0.0.1", "10.0.0.2", "handled while the port changes");
    a.send(packet);
    // a's initiation is injected into b's bind as if it arrived over the network; b's threads
    // answer it.
    for (auto& d : a.sent()) first_bind.inject(d.data, *Endpoint::parse(a.address));
    ASSERT_TRUE(first_bind.wait_sent(1, 20s));
    for (auto& d : first_bind.take_sent()) a.receive(d.data, "127.0.0.2:51002");
    a.device->process_handshakes(a.out);
    const auto data = a.sent();
    ASSERT_EQ(data.size(), 1u);
    // The port change runs just before the tun write, while b still handles the datagram from the
    // first bind's buffer.
    tun->before_next_write([&b] { EXPECT_TRUE(b.ipc_set("listen_port=51003\n")); });
    first_bind.inject(data[0].data, *Endpoint::parse(a.address));
    ASSERT_TRUE(tun->wait_written(1, 20s));
    EXPECT_EQ(tun->take_written(), std::vector<Buffer>{packet});
    // The new port is in effect once the packet has been delivered.
    EXPECT_EQ(b.listen_port(), 51003);
    b.close();
  }
}

TEST(DeviceThreads, PacketsCrossRealUdpSocketsOnLoopback) {
  struct Side {
    test::MemoryTun* tun = nullptr;
    std::unique_ptr<Device> device;
    Key private_key = x25519_generate();
  };
  Side sides[2];
  for (auto& side : sides) {
    auto tun = std::make_unique<test::MemoryTun>();
    side.tun = tun.get();
    // These devices use default options, so they open real UDP sockets on loopback and run their
    // own threads.
    auto created = Device::create(std::move(tun));
    ASSERT_TRUE(created) << created.error();
    side.device = std::move(*created);
  }
  for (int i = 0; i < 2; ++i) {
    Side& self = sides[i];
    Side& other = sides[1 - i];
    ASSERT_TRUE(self.device->ipc_set("private_key=" + key_to_hex(self.private_key) +
                                     "\npublic_key=" + key_to_hex(x25519_public(other.private_key)) +
                                     "\nendpoint=127.0.0.1:" + std::to_string(other.device->listen_port()) +
                                     "\nallowed_ip=10.0.0." + std::to_string(2 - i) + "/32\n"));
  }
  // The first packet starts the handshake and is delivered once it completes.
  sides[0].tun->inject(ipv4_packet("10.0.0.1", "10.0.0.2", "first"));
  ASSERT_TRUE(sides[1].tun->wait_written(1, 20s));
  sides[1].tun->take_written();
  constexpr int kPackets = 200;
  for (int n = 0; n < kPackets; ++n) sides[0].tun->inject(ipv4_packet("10.0.0.1", "10.0.0.2", std::to_string(n)));
  ASSERT_TRUE(sides[1].tun->wait_written(kPackets, 20s));
  const auto delivered = sides[1].tun->take_written();
  // All 200 packets arrive in the order they were sent.
  for (int n = 0; n < kPackets; ++n) EXPECT_EQ(delivered[n], ipv4_packet("10.0.0.1", "10.0.0.2", std::to_string(n)));
  // The reverse direction uses the session already established.
  sides[1].tun->inject(ipv4_packet("10.0.0.2", "10.0.0.1", "back"));
  ASSERT_TRUE(sides[0].tun->wait_written(1, 20s));
  for (auto& side : sides) side.device->close();
}

}  // namespace
}  // namespace veltrano::engine
