// The engine on Windows (run under Wine) as a peer of another WireGuard implementation: the real
// UDP bind, and behind the in-memory adapter a host at 10.244.0.1 that answers pings and sends its
// own to 10.244.0.2. Keys are hex.
//   answer KEY PEER_KEY PORT COUNT           the peer has no endpoint, so the other side must
//                                            initiate; answers COUNT pings, then ends
//   ping KEY PEER_KEY PORT ENDPOINT COUNT    initiates, gets COUNT pings answered one after another,
//                                            then measures round trips of full-size pings for 3 s
// Prints "listening" once configured. Ends with 0 when done, 1 after a time-out.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/tests/fakes.h"

using namespace veltrano::engine;
using test::Buffer;
using test::MemoryTun;

namespace {

constexpr std::uint8_t kOwnAddress[4] = {10, 244, 0, 1};
constexpr std::uint8_t kPeerAddress[4] = {10, 244, 0, 2};
constexpr std::uint16_t kEchoId = 0x5754;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kIcmpHeader = 8;

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Sets both checksums of an IPv4 ICMP packet.
void seal_checksums(Buffer& packet) {
  put16(&packet[10], 0);
  put16(&packet[10], checksum(packet.data(), kIpHeader));
  put16(&packet[kIpHeader + 2], 0);
  put16(&packet[kIpHeader + 2], checksum(packet.data() + kIpHeader, packet.size() - kIpHeader));
}

Buffer echo_request(std::uint16_t sequence, std::size_t size) {
  Buffer packet(size, 0);
  packet[0] = 0x45;
  put16(&packet[2], static_cast<std::uint16_t>(size));
  packet[8] = 64;  // TTL
  packet[9] = 1;   // ICMP
  std::memcpy(&packet[12], kOwnAddress, 4);
  std::memcpy(&packet[16], kPeerAddress, 4);
  packet[kIpHeader] = 8;  // echo request
  put16(&packet[kIpHeader + 4], kEchoId);
  put16(&packet[kIpHeader + 6], sequence);
  for (std::size_t i = kIpHeader + kIcmpHeader; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i);
  seal_checksums(packet);
  return packet;
}

bool is_icmp(const Buffer& packet, std::uint8_t type) {
  return packet.size() >= kIpHeader + kIcmpHeader && packet[0] == 0x45 && packet[9] == 1 &&
         packet[kIpHeader] == type;
}

// The sequence number of an intact echo reply to one of ours.
std::optional<std::uint16_t> reply_sequence(const Buffer& packet) {
  if (!is_icmp(packet, 0) || get16(&packet[kIpHeader + 4]) != kEchoId) return std::nullopt;
  if (checksum(packet.data() + kIpHeader, packet.size() - kIpHeader) != 0) return std::nullopt;
  return get16(&packet[kIpHeader + 6]);
}

Buffer echo_reply(Buffer request) {
  std::uint8_t source[4];
  std::memcpy(source, &request[12], 4);
  std::memcpy(&request[12], &request[16], 4);
  std::memcpy(&request[16], source, 4);
  request[kIpHeader] = 0;
  seal_checksums(request);
  return request;
}

using Clock = std::chrono::steady_clock;

int answer(MemoryTun& tun, unsigned count) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  unsigned answered = 0;
  while (answered < count && Clock::now() < deadline) {
    if (!tun.wait_written(1, std::chrono::seconds(1))) continue;
    for (Buffer& packet : tun.take_written()) {
      if (!is_icmp(packet, 8)) continue;
      tun.inject(echo_reply(std::move(packet)));
      ++answered;
    }
  }
  std::printf("answered %u of %u pings\n", answered, count);
  return answered == count ? 0 : 1;
}

// Waits for the replies to `sequences`; false after `timeout`.
bool await_replies(MemoryTun& tun, std::vector<std::uint16_t> sequences, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!sequences.empty() && Clock::now() < deadline) {
    if (!tun.wait_written(1, std::chrono::seconds(1))) continue;
    for (const Buffer& packet : tun.take_written()) {
      if (const auto sequence = reply_sequence(packet)) std::erase(sequences, *sequence);
    }
  }
  return sequences.empty();
}

int ping(MemoryTun& tun, unsigned count) {
  std::uint16_t sequence = 0;
  for (unsigned i = 0; i < count; ++i) {
    tun.inject(echo_request(++sequence, 84));
    // The first waits for the handshake, which the engine starts for it.
    if (!await_replies(tun, {sequence}, std::chrono::seconds(15))) {
      std::printf("no reply to ping %u\n", static_cast<unsigned>(sequence));
      return 1;
    }
  }
  std::printf("%u pings answered\n", count);
  // Full-size packets (the tunnel's MTU) in rounds of 64 outstanding, for about 3 s.
  constexpr std::size_t kRound = 64, kSize = 1420;
  std::size_t round_trips = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(3)) {
    std::vector<std::uint16_t> round;
    for (std::size_t i = 0; i < kRound; ++i) {
      round.push_back(++sequence);
      tun.inject(echo_request(sequence, kSize));
    }
    if (!await_replies(tun, round, std::chrono::seconds(2))) {
      std::printf("a round of full-size pings went unanswered\n");
      return 1;
    }
    round_trips += kRound;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%zu round trips of %zu-byte packets in %.2f s: %.0f packets/s and %.1f Mbit/s each way\n",
              round_trips, kSize, seconds, static_cast<double>(round_trips) / seconds,
              static_cast<double>(round_trips * kSize * 8) / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool pinging = mode == "ping";
  if (!((mode == "answer" && argc == 6) || (pinging && argc == 7))) {
    std::fprintf(stderr, "usage: wine_peer answer KEY PEER_KEY PORT COUNT | ping KEY PEER_KEY PORT ENDPOINT COUNT\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto owned = std::make_unique<MemoryTun>();
  MemoryTun& tun = *owned;
  auto device = Device::create(std::move(owned), {.logger = [](LogLevel, std::string_view message) {
                                                    std::fprintf(stderr, "engine: %.*s\n",
                                                                 static_cast<int>(message.size()), message.data());
                                                  }});
  if (!device) {
    std::printf("%s\n", device.error().c_str());
    return 1;
  }
  std::string config = std::string("private_key=") + argv[2] + "\nlisten_port=" + argv[4] + "\npublic_key=" + argv[3] +
                       "\nallowed_ip=10.244.0.2/32\n";
  if (pinging) config += std::string("endpoint=") + argv[5] + "\n";
  if (auto applied = (*device)->ipc_set(config); !applied) {
    std::printf("configuration refused: %s\n", applied.error().message.c_str());
    return 1;
  }
  std::printf("listening\n");
  const unsigned count = static_cast<unsigned>(std::stoul(argv[argc - 1]));
  const int result = pinging ? ping(tun, count) : answer(tun, count);
  (*device)->close();
  return result;
}
