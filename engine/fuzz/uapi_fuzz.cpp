// libFuzzer target: arbitrary configuration text into a device. A refused text must leave the
// configuration unchanged; an accepted one must read back without crashing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/device.h"
#include "../tests/fakes.h"

using namespace veltrano::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test::BindRecorder binds = [] {
    test::BindRecorder b;
    b.default_port = 51820;
    b.busy = {53};
    return b;
  }();
  static std::unique_ptr<Device> device = std::move(*Device::create(
      std::make_unique<test::MemoryTun>(),
      DeviceOptions{.clock = std::make_shared<test::ManualClock>(), .bind_factory = binds.factory(), .run_threads = false}));
  const std::string before = device->ipc_get();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!device->ipc_set(text) && device->ipc_get() != before) std::abort();
  device->ipc_get();
  if (!device->ipc_set("replace_peers=true\n")) std::abort();
  return 0;
}
