// tun2socks.exe's core on the wintun.dll test double, against Debian's ss-server on loopback: a UDP
// datagram that arrives on the adapter goes through the server to an echo peer and its answer comes
// back out of the adapter. Run by relay.sh, which starts the server and the peer and passes their
// ports.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  ~FakeWintun() { FreeLibrary(lib); }

  void* hook(const char* name) {
    void* fn = lib != nullptr ? reinterpret_cast<void*>(GetProcAddress(lib, name)) : nullptr;
    if (fn == nullptr) {
      ADD_FAILURE() << "the wintun.dll test double lacks " << name;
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

  HMODULE lib = nullptr;
  ArriveFn arrive = nullptr;
  TakeSentFn take_sent = nullptr;
  DescribeFn describe = nullptr;
};

std::uint16_t port_from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : static_cast<std::uint16_t>(std::atoi(value));
}

TEST(WintunRelay, DatagramThroughTheServerAndBack) {
  const std::uint16_t server_port = port_from_environment("RELAY_SERVER_PORT");
  const std::uint16_t echo_port = port_from_environment("RELAY_ECHO_PORT");
  const char* password = std::getenv("RELAY_PASSWORD");
  ASSERT_TRUE(server_port != 0 && echo_port != 0 && password != nullptr) << "run by relay.sh";

  FakeWintun wintun;
  const std::string proxy = "ss://aes-256-gcm@127.0.0.1:" + std::to_string(server_port);
  const char* args[] = {"-device", "wintun", "-proxy", proxy.c_str(), "-loglevel", "debug"};
  auto options = parse_options(args, password);
  ASSERT_TRUE(options) << options.error();
  auto tunnel = Tunnel::create(*options);
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_EQ(wintun.open_adapter(), L"wintun");
  // The tunnel serves until the process ends, as tun2socks.exe does until the client ends it
  // (Wine delivers no console control event to a test): main() ends the process.
  std::thread([tunnel = std::move(*tunnel)] { tunnel->run(); }).detach();

  const Endpoint application{0x0AFF0002, 40000};  // 10.255.0.2, an address on the adapter
  const Endpoint echo{0x7F000001, echo_port};     // the peer, reached by the server
  const std::string text = "through the server and back";
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  std::vector<std::uint8_t> datagram(kIpv4HeaderSize + kUdpHeaderSize);
  write_udp_headers(application, echo, payload, 1, datagram.data());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  wintun.arrive(datagram.data(), static_cast<DWORD>(datagram.size()));

  // The answer is awaited, not timed: the limit only ends a run that would otherwise hang.
  std::vector<std::uint8_t> answer(65535);
  DWORD size = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((size = wintun.take_sent(answer.data(), static_cast<DWORD>(answer.size()))) == 0 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(size, 0u) << "no answer came out of the adapter";
  answer.resize(size);
  ParsedPacket parsed;
  ASSERT_TRUE(parse_packet(answer, parsed));
  EXPECT_EQ(parsed.protocol, kProtocolUdp);
  EXPECT_EQ(parsed.source, echo);
  EXPECT_EQ(parsed.destination, application);
  EXPECT_EQ(std::string(answer.begin() + static_cast<long>(parsed.header_size + kUdpHeaderSize), answer.end()), text);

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
