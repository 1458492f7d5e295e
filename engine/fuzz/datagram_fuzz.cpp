// libFuzzer target: arbitrary datagrams into a configured device, plain and obfuscated. Nothing may
// crash, and nothing but a cookie reply may be sent.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/device.h"
#include "engine/messages.h"
#include "../tests/fakes.h"

using namespace veltrano::engine;

namespace {

struct Target {
  test::BindRecorder binds;
  std::unique_ptr<Device> device;
  Outbox out;

  explicit Target(const char* extra) {
    binds.default_port = 51820;
    device = std::move(*Device::create(std::make_unique<test::MemoryTun>(),
                                       DeviceOptions{.clock = std::make_shared<test::ManualClock>(),
                                                     .bind_factory = binds.factory(),
                                                     .run_threads = false}));
    // Fixed keys make every run deterministic. The device is only told the peer's public key.
    Key own{}, peer{};
    own[0] = 1;
    peer[0] = 2;
    // `extra` lands between private_key and the first public_key line, ahead of the peer's
    // settings.
    const std::string text = "private_key=" + key_to_hex(own) + "\n" + extra + "public_key=" +
                             key_to_hex(x25519_public(peer)) + "\nendpoint=127.0.0.1:1\nallowed_ip=0.0.0.0/0\n";
    // A refused configuration would leave nothing meaningful to fuzz, so the target aborts at
    // once.
    if (!device->ipc_set(text)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each target is built once, so state left by earlier inputs carries into later ones.
  static Target plain("");
  static Target obfuscated("jc=2\njmin=10\njmax=20\ns1=7\ns2=9\nh1=11\nh2=22\nh3=33\nh4=44\n");
  for (Target* target : {&plain, &obfuscated}) {
    // Each target gets its own copy, so both runs start from the same bytes.
    std::vector<std::uint8_t> copy(data, data + size);
    Datagram datagram{copy.data(), copy.size(), *Endpoint::parse("127.0.0.1:1")};
    target->device->receive_datagrams({&datagram, 1}, target->out);
    target->device->process_handshakes(target->out);
    target->device->flush(target->out);
    // Anything sent that is not cookie-reply-sized counts as a crash.
    for (const auto& sent : target->binds.bind().take_sent()) {
      if (sent.data.size() != cookie_reply::kSize) std::abort();
    }
  }
  return 0;
}
