// The Wintun device against a wintun.dll test double built beside this test (tests/wintun).
#include "engine/tun_wintun.h"

#include <windows.h>

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::engine {
namespace {

// The test double's hooks, from the same loaded library the device uses.
struct FakeWintun {
  using ArriveFn = void (*)(const BYTE*, DWORD);
  using TakeSentFn = DWORD (*)(BYTE*, DWORD);
  using SetSendLimitFn = void (*)(DWORD);
  using ResetFn = void (*)();
  using DescribeFn = void (*)(wchar_t*, wchar_t*, DWORD, BOOL*, BOOL*, BOOL*, DWORD*, DWORD*);

  // Snapshot of the fake library's state, filled by state() through the describe hook.
  struct Description {
    std::wstring name, tunnelType;
    BOOL guidRequested = FALSE, adapterOpen = FALSE, sessionOpen = FALSE;
    DWORD capacity = 0, unreleased = 0;
  };

  // Loads the wintun.dll beside the running test binary, looks up each hook, and resets the
  // library's state. That state is a single static in the loaded library, so whatever an earlier
  // test left there would otherwise carry over.
  FakeWintun() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Keeps the directory part of the executable's path, up to and including the last backslash,
    // and appends the library name.
    std::wstring dll = std::wstring(self).substr(0, std::wstring(self).find_last_of(L'\\') + 1) + L"wintun.dll";
    // Held for the whole test, so the library outlives every device that frees it.
    lib = LoadLibraryW(dll.c_str());
    arrive = reinterpret_cast<ArriveFn>(hook("FakeWintunArrive"));
    takeSent = reinterpret_cast<TakeSentFn>(hook("FakeWintunTakeSent"));
    setSendLimit = reinterpret_cast<SetSendLimitFn>(hook("FakeWintunSetSendLimit"));
    describe = reinterpret_cast<DescribeFn>(hook("FakeWintunDescribe"));
    reinterpret_cast<ResetFn>(hook("FakeWintunReset"))();
  }
  ~FakeWintun() { FreeLibrary(lib); }

  // Returns null and records a test failure when the library did not load or lacks the export, so
  // a missing hook shows up by name.
  void* hook(const char* name) {
    void* fn = lib != nullptr ? reinterpret_cast<void*>(GetProcAddress(lib, name)) : nullptr;
    if (fn == nullptr) ADD_FAILURE() << "the wintun.dll test double lacks " << name;
    return fn;
  }

  // Names are copied into 64-wide buffers; lstrcpynW truncates anything longer.
  Description state() const {
    Description d;
    wchar_t name[64] = {}, type[64] = {};
    describe(name, type, 64, &d.guidRequested, &d.adapterOpen, &d.sessionOpen, &d.capacity, &d.unreleased);
    d.name = name;
    d.tunnelType = type;
    return d;
  }

  void arriveBytes(const std::vector<BYTE>& bytes) { arrive(bytes.data(), static_cast<DWORD>(bytes.size())); }

  // Takes the oldest packet the device sent into a 64 KiB buffer and trims the buffer to the size
  // returned. When nothing is waiting the size is 0, so an empty vector means nothing was sent.
  std::vector<BYTE> nextSent() {
    std::vector<BYTE> out(0x10000);
    out.resize(takeSent(out.data(), static_cast<DWORD>(out.size())));
    return out;
  }

  HMODULE lib = nullptr;
  ArriveFn arrive = nullptr;
  TakeSentFn takeSent = nullptr;
  SetSendLimitFn setSendLimit = nullptr;
  DescribeFn describe = nullptr;
};

// A packet of size bytes, each equal to fill, so a test can tell packets apart by content.
std::vector<BYTE> bytes(std::size_t size, BYTE fill) { return std::vector<BYTE>(size, fill); }

// Slots of `size` bytes each over one buffer.
struct Slots {
  // Each Packet starts out pointing at its own slot with the slot's full size. The test reads a
  // packet's size after read() to see how much arrived.
  Slots(std::size_t count, std::size_t size) : buffer(count * size), packets(count) {
    for (std::size_t i = 0; i < count; ++i) packets[i] = {buffer.data() + i * size, size};
  }
  std::vector<std::uint8_t> buffer;
  std::vector<Packet> packets;
};

TEST(WintunDevice, MakesOneAdapterAndSessionAndClosingEndsBoth) {
  FakeWintun fake;
  // The fake refuses ring capacities that are not a power of two between 0x20000 and 0x4000000
  // bytes, so this create also checks the device's choice (0x400000 below).
  auto device = create_wintun_tun("veltrano", 1420);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ((*device)->name(), "veltrano");
  EXPECT_EQ((*device)->mtu(), 1420);
  auto open = fake.state();
  EXPECT_EQ(open.name, L"veltrano");
  EXPECT_EQ(open.tunnelType, L"Veltrano");
  EXPECT_FALSE(open.guidRequested) << "the driver chooses the adapter's GUID";
  EXPECT_TRUE(open.adapterOpen);
  EXPECT_TRUE(open.sessionOpen);
  EXPECT_EQ(open.capacity, 0x400000u);

  (*device)->close();
  (*device)->close();
  auto closed = fake.state();
  EXPECT_FALSE(closed.sessionOpen);
  EXPECT_FALSE(closed.adapterOpen);
  Slots slots(1, 2048);
  // A read after close returns no packets instead of waiting.
  EXPECT_EQ((*device)->read(slots.packets), 0u);
}

TEST(WintunDevice, ReadsArrivedPacketsInBatchesAndReleasesEach) {
  FakeWintun fake;
  auto device = create_wintun_tun("veltrano", 1420);
  ASSERT_TRUE(device) << device.error();
  const std::vector<std::vector<BYTE>> arrived = {bytes(60, 1), bytes(1500, 2), bytes(40, 3)};
  for (const auto& p : arrived) fake.arriveBytes(p);

  Slots slots(2, 2048);
  // Three packets are queued but only two slots are offered, so two are read in arrival order and
  // the third waits for the next read.
  ASSERT_EQ((*device)->read(slots.packets), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(slots.packets[i].size, arrived[i].size());
    EXPECT_TRUE(std::equal(arrived[i].begin(), arrived[i].end(), slots.packets[i].data)) << i;
  }
  Slots more(2, 2048);
  ASSERT_EQ((*device)->read(more.packets), 1u);
  EXPECT_EQ(more.packets[0].size, 40u);
  // Zero unreleased means the device released every packet it received back to the fake.
  EXPECT_EQ(fake.state().unreleased, 0u);

  // A packet larger than its slot is dropped, the next one delivered.
  fake.arriveBytes(bytes(200, 4));
  fake.arriveBytes(bytes(50, 5));
  Slots small(1, 100);
  // The 200-byte packet does not fit the 100-byte slot, so it is dropped. It is still released, as
  // the zero unreleased count shows, and the 50-byte one fills the slot.
  ASSERT_EQ((*device)->read(small.packets), 1u);
  EXPECT_EQ(small.packets[0].size, 50u);
  EXPECT_EQ(small.packets[0].data[0], 5);
  EXPECT_EQ(fake.state().unreleased, 0u);
}

TEST(WintunDevice, ReadWaitsForAPacketAndCloseEndsAWaitingRead) {
  FakeWintun fake;
  auto device = create_wintun_tun("veltrano", 1420);
  ASSERT_TRUE(device) << device.error();
  TunDevice& tun = **device;

  Slots slots(4, 2048);
  std::size_t got = 0;
  // Reads on another thread so the test can feed a packet, or close the device, while the read may
  // be waiting.
  std::thread reader([&] { got = tun.read(slots.packets); });
  fake.arriveBytes(bytes(80, 7));  // whether the reader waits already or not, it gets this packet
  reader.join();
  EXPECT_EQ(got, 1u);

  std::size_t afterClose = 99;
  std::thread blocked([&] { afterClose = tun.read(slots.packets); });
  tun.close();  // before or during the read: either way it ends with nothing
  blocked.join();
  EXPECT_EQ(afterClose, 0u);
}

TEST(WintunDevice, WritesEachPacketAndDropsWhatAFullRingCannotTake) {
  FakeWintun fake;
  auto device = create_wintun_tun("veltrano", 1420);
  ASSERT_TRUE(device) << device.error();
  // The fake refuses to allocate once two packets are sent or allocated and not yet taken by the
  // test.
  fake.setSendLimit(2);
  std::vector<std::vector<BYTE>> out = {bytes(100, 1), bytes(1400, 2), bytes(60, 3)};
  std::vector<Packet> packets;
  for (auto& p : out) packets.push_back({p.data(), p.size()});
  (*device)->write(packets);
  EXPECT_EQ(fake.nextSent(), out[0]);
  EXPECT_EQ(fake.nextSent(), out[1]);
  EXPECT_TRUE(fake.nextSent().empty()) << "the third packet found the ring full";

  (*device)->write(std::span(packets).subspan(2));
  EXPECT_EQ(fake.nextSent(), out[2]) << "room again once the system took the others";

  (*device)->close();
  (*device)->write(packets);
  EXPECT_TRUE(fake.nextSent().empty()) << "nothing is sent after close";
}

TEST(WintunDevice, RefusedAdapterIsAReadableError) {
  FakeWintun fake;
  // The fake refuses the name "refused" with an access-denied error, and the device must turn that
  // into a message starting "create adapter refused: ".
  auto device = create_wintun_tun("refused", 1420);
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().starts_with("create adapter refused: ")) << device.error();
  // A failed create leaves no adapter open.
  EXPECT_FALSE(fake.state().adapterOpen);
}

}  // namespace
}  // namespace veltrano::engine
