#pragma once
// The Windows Filtering Platform as the kill switch and the connected guard use it: filters of our
// own provider in a sublayer of our own, described in plain values so that the filter sets are
// built, and tested, the same way on every machine. Only the engine behind the interface below
// speaks to Windows.
//
// Every object the engine adds is persistent: it outlives the process and a reboot, so a block
// left by a killed client stays (fails closed) until a later run removes it. A block filter of ours
// is final: no permit in a sublayer of lower priority can override it.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::platform::wfp {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  auto operator<=>(const Guid&) const = default;
};

// The provider every object of ours belongs to.
inline constexpr Guid kProvider{0xc372d806, 0x6aa8, 0x46a5, {0xb1, 0xfa, 0x59, 0xce, 0x68, 0x55, 0x4f, 0xf8}};

// Where a filter applies: connections this machine makes (connect) or accepts (receive-accept).
// A flow allowed at either is allowed in both directions.
enum class Layer { connectV4, connectV6, receiveAcceptV4, receiveAcceptV6 };

enum class Field {
  loopback,        // traffic over the loopback interface; no value
  localInterface,  // the interface's LUID
  remoteAddress,   // a literal address of the layer's family, canonical text
  protocol,        // the IP protocol number
  localPort,       // for ICMP, the message type
  remotePort,
};

struct Condition {
  Field field = Field::loopback;
  uint64_t number = 0;   // every field but loopback and remoteAddress
  std::string address;   // remoteAddress

  bool operator==(const Condition&) const = default;
};

enum class Action { block, permit };

// Matches when every field named in `conditions` matches; conditions on the same field match when
// any one of them does. Within a sublayer the filter of the highest weight that matches decides.
struct Filter {
  std::string name;
  Layer layer = Layer::connectV4;
  uint8_t weight = 0;  // 0 to 15
  Action action = Action::block;
  std::vector<Condition> conditions;

  bool operator==(const Filter&) const = default;
};

// The two weights of our sublayers: whatever a permit admits, no block of the same sublayer holds back.
inline constexpr uint8_t kBlockWeight = 0;
inline constexpr uint8_t kPermitWeight = 8;

inline constexpr uint64_t kTCP = 6, kUDP = 17, kICMPv6 = 58;

inline Condition matching(Field field, uint64_t number) { return {field, number, ""}; }
inline Condition matchingAddress(std::string address) { return {Field::remoteAddress, 0, std::move(address)}; }
inline Condition matchingLoopback() { return {Field::loopback, 0, ""}; }
// IPv6 neighbour discovery: router and neighbour solicitations and advertisements.
std::vector<Condition> neighbourDiscovery();

struct Sublayer {
  Guid key;
  std::string name;
  uint16_t weight = 0;  // among all sublayers of a layer; the highest is consulted first
};

// The few engine calls the filter sets need. Outside a transaction each call stands alone. An
// engine holds one transaction at a time, so each owner of a sublayer uses an engine of its own.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual core::Status begin() = 0;
  virtual core::Status commit() = 0;
  virtual void abort() = 0;
  // Our provider (kProvider); adding it again is not an error.
  virtual core::Status addProvider() = 0;
  virtual core::Result<bool> hasSublayer(const Guid& key) = 0;
  virtual core::Status addSublayer(const Sublayer& sublayer) = 0;
  // Fails while filters remain in it.
  virtual core::Status deleteSublayer(const Guid& key) = 0;
  virtual core::Status addFilter(const Guid& sublayer, const Filter& filter) = 0;
  // The ids of the filters in `sublayer`, whichever layer they are at.
  virtual core::Result<std::vector<uint64_t>> filtersIn(const Guid& sublayer) = 0;
  virtual core::Status deleteFilter(uint64_t id) = 0;
  // The LUID of the interface of this alias (its name in the system's list of adapters).
  virtual core::Result<uint64_t> interfaceLuid(const std::string& alias) = 0;
};

// Puts `filters`, and nothing else, in `sublayer`, making the provider and the sublayer when
// missing, in one transaction: whatever fails, the sublayer keeps what it held before, and a
// replacement has no moment in which the old filters are gone and the new ones not yet there.
core::Status replaceFilters(Engine& engine, const Sublayer& sublayer, const std::vector<Filter>& filters);
// Deletes every filter in the sublayer and the sublayer itself, in one transaction. Nothing to
// delete is not an error.
core::Status removeSublayer(Engine& engine, const Guid& sublayer);

#if defined(_WIN32)
// The system's engine, opened on first use. Needs administrator rights.
std::shared_ptr<Engine> systemEngine();
#endif

}  // namespace veltrano::platform::wfp
