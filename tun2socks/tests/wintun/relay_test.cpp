// tun2socks.exe's core on the wintun.dll test double, against Debian's ss-server on loopback: what
// arrives on the adapter goes through the server to echo peers, and their answers come back out of
// the adapter, for a UDP datagram and for a TCP connection. Run by relay.sh, which starts the
// server and the peers and passes their ports.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tun2socks/log.h"
#include "tun2socks/options.h"
#include "tun2socks/packet.h"
#include "tun2socks/tunnel.h"

namespace veltrano::tun2socks {
namespace {

// The test double's hooks, from the same loaded library the adapter uses (beside this program).
struct FakeWintun {
  using ArriveFn = void (*)(const BYTE*, DWORD);
  using TakeSentFn = DWORD (*)(BYTE*, DWORD);
  using ResetFn = void (*)();
  using DescribeFn = void (*)(wchar_t*, wchar_t*, DWORD, BOOL*, BOOL*, BOOL*, DWORD*, DWORD*);

  FakeWintun() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path(self);
    lib = LoadLibraryW((path.substr(0, path.find_last_of(L'\\') + 1) + L"wintun.dll").c_str());
    arrive = reinterpret_cast<ArriveFn>(hook("FakeWintunArrive"));
    take_sent = reinterpret_cast<TakeSentFn>(hook("FakeWintunTakeSent"));
    describe = reinterpret_cast<DescribeFn>(hook("FakeWintunDescribe"));
    reinterpret_cast<ResetFn>(hook("FakeWintunReset"))();
  }

  void* hook(const char* name) {
    void* fn = lib != nullptr ? reinterpret_cast<void*>(GetProcAddress(lib, name)) : nullptr;
    if (fn == nullptr) {
      std::fprintf(stderr, "the wintun.dll test double lacks %s\n", name);
      std::abort();
    }
    return fn;
  }

  // The adapter's name, when it and its session are open; empty otherwise.
  std::wstring open_adapter() const {
    wchar_t name[64] = {}, type[64] = {};
    BOOL guid = FALSE, adapter = FALSE, session = FALSE;
    DWORD capacity = 0, unreleased = 0;
    describe(name, type, 64, &guid, &adapter, &session, &capacity, &unreleased);
    return adapter && session ? name : L"";
  }

  void send(const std::vector<std::uint8_t>& packet) { arrive(packet.data(), static_cast<DWORD>(packet.size())); }

  // The next packet the tunnel sent that `wanted` accepts (others are passed over); empty when none
  // came. The packets are awaited, not timed: the limit only ends a run that would otherwise hang.
  std::vector<std::uint8_t> next_sent(const std::function<bool(const std::vector<std::uint8_t>&)>& wanted) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::uint8_t> packet(65535);
    while (std::chrono::steady_clock::now() < limit) {
      const DWORD size = take_sent(packet.data(), static_cast<DWORD>(packet.size()));
      if (size == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::vector<std::uint8_t> taken(packet.begin(), packet.begin() + size);
      if (wanted(taken)) return taken;
    }
    return {};
  }

  HMODULE lib = nullptr;
  ArriveFn arrive = nullptr;
  TakeSentFn take_sent = nullptr;
  DescribeFn describe = nullptr;
};

std::uint16_t port_from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : static_cast<std::uint16_t>(std::atoi(value));
}

constexpr std::uint32_t kApplication = 0x0AFF0002;  // 10.255.0.2, an address on the adapter
constexpr std::uint32_t kLoopback = 0x7F000001;     // where the server finds the echo peers

std::string payload_text(const std::vector<std::uint8_t>& packet, const ParsedPacket& parsed) {
  return std::string(packet.begin() + static_cast<long>(parsed.header_size + parsed.transport_size), packet.end());
}

// An IPv4 TCP segment without options, checksums included.
std::vector<std::uint8_t> tcp_segment(Endpoint from, Endpoint to, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, const std::string& payload) {
  constexpr std::size_t kTcpHeaderSize = 20;
  std::vector<std::uint8_t> packet(kIpv4HeaderSize + kTcpHeaderSize + payload.size());
  std::copy(payload.begin(), payload.end(), packet.begin() + kIpv4HeaderSize + kTcpHeaderSize);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x45;
  store16(ip + 2, static_cast<std::uint16_t>(packet.size()));
  ip[8] = 64;
  ip[9] = kProtocolTcp;
  store32(ip + 12, from.address);
  store32(ip + 16, to.address);
  store16(ip + 10, internet_checksum({ip, kIpv4HeaderSize}));
  std::uint8_t* tcp = ip + kIpv4HeaderSize;
  store16(tcp, from.port);
  store16(tcp + 2, to.port);
  store32(tcp + 4, seq);
  store32(tcp + 8, ack);
  tcp[12] = 0x50;
  tcp[13] = flags;
  store16(tcp + 14, 65535);
  const std::size_t tcp_size = packet.size() - kIpv4HeaderSize;
  std::uint32_t pseudo = (from.address >> 16) + (from.address & 0xFFFF) + (to.address >> 16) + (to.address & 0xFFFF) +
                         kProtocolTcp + static_cast<std::uint32_t>(tcp_size);
  while (pseudo >> 16) pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
  store16(tcp + 16, internet_checksum({tcp, tcp_size}, pseudo));
  return packet;
}

class WintunRelay : public testing::Test {
 protected:
  // One tunnel for the whole program: the stack's state is process-wide. It serves until the
  // process ends, as tun2socks.exe does until the client ends it (Wine delivers no console control
  // event to a test): main() ends the process.
  static void SetUpTestSuite() {
    const std::uint16_t server_port = port_from_environment("RELAY_SERVER_PORT");
    const char* password = std::getenv("RELAY_PASSWORD");
    ASSERT_TRUE(server_port != 0 && password != nullptr) << "run by relay.sh";
    wintun_ = new FakeWintun;
    const std::string proxy = "ss://aes-256-gcm@127.0.0.1:" + std::to_string(server_port);
    const char* args[] = {"-device", "wintun", "-proxy", proxy.c_str(), "-loglevel", "debug"};
    auto options = parse_options(args, password);
    ASSERT_TRUE(options) << options.error();
    set_log_level(options->log_level);  // a failure comes with the tunnel's account of it
    auto tunnel = Tunnel::create(*options);
    ASSERT_TRUE(tunnel) << tunnel.error();
    std::thread([tunnel = std::move(*tunnel)] { tunnel->run(); }).detach();
  }

  void SetUp() override {
    if (wintun_ == nullptr) GTEST_SKIP() << "no tunnel";
  }

  static inline FakeWintun* wintun_ = nullptr;
};

TEST_F(WintunRelay, TheAdapterIsTheDeviceNamedOnTheCommandLine) { EXPECT_EQ(wintun_->open_adapter(), L"wintun"); }

TEST_F(WintunRelay, DatagramThroughTheServerAndBack) {
  const Endpoint application{kApplication, 40000};
  const Endpoint echo{kLoopback, port_from_environment("RELAY_UDP_ECHO_PORT")};
  const std::string text = "a datagram through the server and back";
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  std::vector<std::uint8_t> datagram(kIpv4HeaderSize + kUdpHeaderSize);
  write_udp_headers(application, echo, payload, 1, datagram.data());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  wintun_->send(datagram);

  const auto answer = wintun_->next_sent([](const std::vector<std::uint8_t>& p) {
    ParsedPacket parsed;
    return parse_packet(p, parsed) && parsed.protocol == kProtocolUdp;
  });
  ASSERT_FALSE(answer.empty()) << "no answer came out of the adapter";
  ParsedPacket parsed;
  ASSERT_TRUE(parse_packet(answer, parsed));
  EXPECT_EQ(parsed.source, echo);
  EXPECT_EQ(parsed.destination, application);
  EXPECT_EQ(payload_text(answer, parsed), text);
}

TEST_F(WintunRelay, ConnectionThroughTheServerAndBack) {
  const Endpoint application{kApplication, 40001};
  const Endpoint echo{kLoopback, port_from_environment("RELAY_TCP_ECHO_PORT")};
  auto from_echo = [&](std::uint8_t flags, bool with_payload) {
    return [&, flags, with_payload](const std::vector<std::uint8_t>& p) {
      ParsedPacket parsed;
      return parse_packet(p, parsed) && parsed.protocol == kProtocolTcp && parsed.source == echo &&
             parsed.destination == application && (parsed.tcp_flags & flags) == flags &&
             (p.size() > parsed.header_size + parsed.transport_size) == with_payload;
    };
  };
  constexpr std::uint32_t kInitial = 1000;
  wintun_->send(tcp_segment(application, echo, kInitial, 0, kTcpSyn, ""));
  const auto syn_ack = wintun_->next_sent(from_echo(kTcpSyn | kTcpAck, false));
  ASSERT_FALSE(syn_ack.empty()) << "the connection was not accepted";
  const std::uint32_t theirs = load32(syn_ack.data() + kIpv4HeaderSize + 4) + 1;
  EXPECT_EQ(load32(syn_ack.data() + kIpv4HeaderSize + 8), kInitial + 1);

  const std::string text = "a connection through the server and back";
  wintun_->send(tcp_segment(application, echo, kInitial + 1, theirs, kTcpAck, ""));
  wintun_->send(tcp_segment(application, echo, kInitial + 1, theirs, kTcpAck | 0x08, text));
  std::string echoed;
  while (echoed.size() < text.size()) {
    const auto data = wintun_->next_sent(from_echo(kTcpAck, true));
    ASSERT_FALSE(data.empty()) << "the echo did not come back; got \"" << echoed << "\"";
    ParsedPacket parsed;
    ASSERT_TRUE(parse_packet(data, parsed));
    echoed += payload_text(data, parsed);
  }
  EXPECT_EQ(echoed, text);
}

}  // namespace
}  // namespace veltrano::tun2socks

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends the tunnel's thread with the process, without running the stack's teardown under it.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
