// The system's filtering engine (fwpuclnt). MinGW-w64's headers declare the functions and types
// but not the keys of the built-in layers and condition fields, nor the object flags; they are the
// documented values below.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fwpmu.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <variant>

#include "platform/wfp.h"
#include "platform/win32_text.h"
#include "platform/winsock.h"

namespace veltrano::platform::wfp {

namespace {

// Adds, lists and removes provider, sublayer and filter objects in the system's filtering engine
// through one engine handle that is opened lazily. SystemEngine turns each Engine request into an
// fwpuclnt call wrapped by call(), which holds a mutex, opens the handle on first use and turns
// the returned code into a Status. begin, commit and abort run the engine's transaction calls on
// that same handle, so a caller can group several changes between begin and commit. fillCondition
// builds each filter condition into ConditionStorage, which must outlive the add call because some
// condition values point into it. The provider, sublayers and filters are all added with their
// persistent flag.
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerReceiveAcceptV4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerReceiveAcceptV6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

constexpr GUID kFieldFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kFieldLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kFieldRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kFieldProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kFieldLocalPort{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kFieldRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

constexpr UINT32 kProviderPersistent = 0x1;
constexpr UINT16 kSublayerPersistent = 0x1;
constexpr UINT32 kFilterPersistent = 0x1;
constexpr UINT32 kFilterClearActionRight = 0x8;
constexpr UINT32 kConditionFlagIsLoopback = 0x1;
constexpr DWORD kAlreadyExists = 0x80320009;  // FWP_E_ALREADY_EXISTS
constexpr DWORD kSublayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND

// Copies the three leading fields and the eight trailing bytes one by one, so Guid's layout never
// has to match GUID's.
GUID toWindows(const Guid& g) {
  GUID out{g.data1, g.data2, g.data3, {}};
  std::copy(g.data4.begin(), g.data4.end(), out.Data4);
  return out;
}

// Compares all bytes of both structs, because GUID has no equality operator here.
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const GUID& layerKey(Layer layer) {
  switch (layer) {
    case Layer::connectV4: return kLayerConnectV4;
    case Layer::connectV6: return kLayerConnectV6;
    case Layer::receiveAcceptV4: return kLayerReceiveAcceptV4;
    case Layer::receiveAcceptV6: return kLayerReceiveAcceptV6;
  }
  // Reached only for a Layer value outside the four enumerators, which falls back to the IPv4
  // connect layer.
  return kLayerConnectV4;
}

// Example: "FwpmFilterAdd0 failed: <system message> (0x80320009)", with the code padded to eight
// hex digits.
core::Error callError(const char* call, DWORD code) {
  return core::Error::format("{} failed: {} (0x{:08x})", call, systemErrorText(code), code);
}

// Only ERROR_SUCCESS counts as success, so every other code, warnings included, becomes a failure.
core::Status checked(const char* call, DWORD code) {
  if (code != ERROR_SUCCESS) return core::fail(callError(call, code));
  return {};
}

// One FWPM_FILTER_CONDITION0 and the storage its value points into.
struct ConditionStorage {
  // Holds the value that a condition stores by pointer: UINT64 and 16-byte values. Flags, UINT8,
  // UINT16 and UINT32 values fit inline in the condition, so they leave this as monostate.
  std::variant<std::monostate, UINT64, FWP_BYTE_ARRAY16> value;
};

// Resets `out`, then matches by equality unless the field needs another match type; the caller
// must keep `storage` alive and unmoved until the engine call that uses `out` returns.
core::Status fillCondition(const Condition& c, Layer layer, FWPM_FILTER_CONDITION0& out, ConditionStorage& storage) {
  out = {};
  out.matchType = FWP_MATCH_EQUAL;
  switch (c.field) {
    case Field::loopback:
      out.fieldKey = kFieldFlags;
      // Matches when every bit of the mask is set in the flags field, so other flag bits set on
      // the same traffic do not stop the match.
      out.matchType = FWP_MATCH_FLAGS_ALL_SET;
      out.conditionValue.type = FWP_UINT32;
      out.conditionValue.uint32 = kConditionFlagIsLoopback;
      return {};
    case Field::localInterface:
      out.fieldKey = kFieldLocalInterface;
      out.conditionValue.type = FWP_UINT64;
      // emplace returns a reference into the variant, and the condition keeps a pointer to it.
      out.conditionValue.uint64 = &storage.value.emplace<UINT64>(c.number);
      return {};
    case Field::protocol:
      out.fieldKey = kFieldProtocol;
      out.conditionValue.type = FWP_UINT8;
      // c.number is cast to the field's width here and for ports below; no range check is made.
      out.conditionValue.uint8 = static_cast<UINT8>(c.number);
      return {};
    case Field::localPort:
    case Field::remotePort:
      out.fieldKey = c.field == Field::localPort ? kFieldLocalPort : kFieldRemotePort;
      out.conditionValue.type = FWP_UINT16;
      out.conditionValue.uint16 = static_cast<UINT16>(c.number);
      return {};
    case Field::remoteAddress: break;
  }
  out.fieldKey = kFieldRemoteAddress;
  // inet_pton is a Winsock function, so Winsock is started first and its failure is returned as it
  // is.
  if (auto started = startWinsock(); !started) return started;
  // The address family comes from the filter's layer, not from the text, so IPv4 text on an IPv6
  // layer fails to parse.
  bool v6 = layer == Layer::connectV6 || layer == Layer::receiveAcceptV6;
  if (v6) {
    auto& bytes = storage.value.emplace<FWP_BYTE_ARRAY16>();
    if (inet_pton(AF_INET6, c.address.c_str(), bytes.byteArray16) != 1) return core::failf("not an IPv6 address: {}", c.address);
    out.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
    out.conditionValue.byteArray16 = &bytes;
    return {};
  }
  IN_ADDR v4{};
  if (inet_pton(AF_INET, c.address.c_str(), &v4) != 1) return core::failf("not an IPv4 address: {}", c.address);
  out.conditionValue.type = FWP_UINT32;
  out.conditionValue.uint32 = ntohl(v4.s_addr);  // the engine takes IPv4 addresses in host order
  return {};
}

// Engine backed by the system's filtering engine; every operation goes through call() on one
// shared handle.
class SystemEngine final : public Engine {
 public:
  // Closes the handle only if some call managed to open it.
  ~SystemEngine() override {
    if (handle_ != nullptr) FwpmEngineClose0(handle_);
  }

  core::Status begin() override { return call("FwpmTransactionBegin0", [](HANDLE h) { return FwpmTransactionBegin0(h, 0); }); }
  core::Status commit() override { return call("FwpmTransactionCommit0", FwpmTransactionCommit0); }
  // The status is dropped: abort runs on paths that are already failing.
  void abort() override { (void)call("FwpmTransactionAbort0", FwpmTransactionAbort0); }

  core::Status addProvider() override {
    GUID key = toWindows(kProvider);
    // `name` and `provider` only need to live through call(), because the lambda runs
    // synchronously inside it.
    std::wstring name = L"Veltrano VPN";
    FWPM_PROVIDER0 provider{};
    provider.providerKey = key;
    provider.displayData.name = name.data();
    provider.flags = kProviderPersistent;
    return call("FwpmProviderAdd0", [&](HANDLE h) {
      DWORD code = FwpmProviderAdd0(h, &provider, nullptr);
      // An existing provider counts as success, so addProvider can run again on every start.
      return code == kAlreadyExists ? ERROR_SUCCESS : code;
    });
  }

  core::Result<bool> hasSublayer(const Guid& key) override {
    GUID k = toWindows(key);
    FWPM_SUBLAYER0* found = nullptr;
    DWORD code = ERROR_SUCCESS;
    // A missing sublayer is mapped to success for call() but kept in `code`, so that case yields
    // false rather than an error; any other failure is returned.
    if (auto ran = call("FwpmSubLayerGetByKey0", [&](HANDLE h) {
          code = FwpmSubLayerGetByKey0(h, &k, &found);
          return code == kSublayerNotFound ? ERROR_SUCCESS : code;
        });
        !ran) {
      return std::unexpected(ran.error());
    }
    // The engine allocates the returned sublayer, so it is released with the engine's own free
    // call.
    if (found != nullptr) FwpmFreeMemory0(reinterpret_cast<void**>(&found));
    // True only when the lookup itself succeeded, that is, when the sublayer exists.
    return code == ERROR_SUCCESS;
  }

  core::Status addSublayer(const Sublayer& s) override {
    GUID provider = toWindows(kProvider);
    std::wstring name = widen(s.name);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = toWindows(s.key);
    sublayer.displayData.name = name.data();
    sublayer.flags = kSublayerPersistent;
    // Points at the local `provider`, which stays alive until the add below returns.
    sublayer.providerKey = &provider;
    sublayer.weight = s.weight;
    // Unlike addProvider, an existing sublayer is reported as an error.
    return call("FwpmSubLayerAdd0", [&](HANDLE h) { return FwpmSubLayerAdd0(h, &sublayer, nullptr); });
  }

  core::Status deleteSublayer(const Guid& key) override {
    GUID k = toWindows(key);
    return call("FwpmSubLayerDeleteByKey0", [&](HANDLE h) { return FwpmSubLayerDeleteByKey0(h, &k); });
  }

  core::Status addFilter(const Guid& sublayer, const Filter& f) override {
    // Both vectors are sized once before filling and never grow, so the pointers that
    // fillCondition stores into `storage` stay valid.
    std::vector<FWPM_FILTER_CONDITION0> conditions(f.conditions.size());
    std::vector<ConditionStorage> storage(f.conditions.size());
    for (size_t i = 0; i < f.conditions.size(); ++i) {
      // The first condition that fails to convert ends the call before the engine is touched.
      if (auto filled = fillCondition(f.conditions[i], f.layer, conditions[i], storage[i]); !filled) return filled;
    }
    GUID provider = toWindows(kProvider);
    std::wstring name = widen(f.name);
    FWPM_FILTER0 filter{};
    filter.displayData.name = name.data();
    // Block filters also carry kFilterClearActionRight; permit filters are only persistent.
    filter.flags = kFilterPersistent | (f.action == Action::block ? kFilterClearActionRight : 0);
    filter.providerKey = &provider;
    filter.layerKey = layerKey(f.layer);
    filter.subLayerKey = toWindows(sublayer);
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = f.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    // With no conditions, the filter matches all traffic on its layer.
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    filter.action.type = f.action == Action::block ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
    // The id the engine assigns is discarded; filtersIn finds filters again by their sublayer.
    UINT64 id = 0;
    return call("FwpmFilterAdd0", [&](HANDLE h) { return FwpmFilterAdd0(h, &filter, nullptr, &id); });
  }

  // Enumerates every filter in the engine, with no template, and keeps the ids of the filters
  // whose sublayer key matches `sublayer`.
  core::Result<std::vector<uint64_t>> filtersIn(const Guid& sublayer) override {
    GUID key = toWindows(sublayer);
    std::vector<uint64_t> ids;
    auto listed = call("FwpmFilterEnum0", [&](HANDLE h) {
      HANDLE list = nullptr;
      // If no enumeration handle is created, there is nothing to destroy, so the code is returned
      // directly.
      if (DWORD code = FwpmFilterCreateEnumHandle0(h, nullptr, &list); code != ERROR_SUCCESS) return code;
      DWORD code = ERROR_SUCCESS;
      for (;;) {
        FWPM_FILTER0** page = nullptr;
        UINT32 n = 0;
        code = FwpmFilterEnum0(h, list, 256, &page, &n);
        // An enumeration error ends the loop and becomes the result after the handle is destroyed.
        if (code != ERROR_SUCCESS) break;
        for (UINT32 i = 0; i < n; ++i) {
          if (same(page[i]->subLayerKey, key)) ids.push_back(page[i]->filterId);
        }
        FwpmFreeMemory0(reinterpret_cast<void**>(&page));
        // A short page ends the listing. With 600 filters, the pages hold 256, 256 and 88; with
        // exactly 256, one more call returns 0.
        if (n < 256) break;
      }
      FwpmFilterDestroyEnumHandle0(h, list);
      return code;
    });
    if (!listed) return std::unexpected(listed.error());
    return ids;
  }

  core::Status deleteFilter(uint64_t id) override {
    return call("FwpmFilterDeleteById0", [&](HANDLE h) { return FwpmFilterDeleteById0(h, id); });
  }

  core::Result<uint64_t> interfaceLuid(const std::string& alias) override {
    NET_LUID luid{};
    // The alias is looked up as UTF-16. On failure, the interface name is wrapped around the
    // system error.
    if (DWORD code = ConvertInterfaceAliasToLuid(widen(alias).c_str(), &luid); code != NO_ERROR) {
      return core::fail(core::wrap(fmt::format("no interface \"{}\"", alias), callError("ConvertInterfaceAliasToLuid", code)));
    }
    return luid.Value;
  }

 private:
  // Runs `fn` on the engine handle, opening it first when needed.
  template <class Fn>
  core::Status call(const char* name, Fn&& fn) {
    // The mutex serializes every engine call, including the lazy open, so concurrent callers share
    // one handle.
    std::lock_guard lock(mu_);
    if (handle_ == nullptr) {
      if (auto opened = checked("FwpmEngineOpen0", FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &handle_));
          !opened) {
        // The handle is cleared after a failed open, so the next call tries to open it again.
        handle_ = nullptr;
        return opened;
      }
    }
    return checked(name, fn(handle_));
  }

  // Guards handle_ and every call made on it.
  std::mutex mu_;
  // Null until the first successful call opens the engine session.
  HANDLE handle_ = nullptr;
};

}  // namespace

// Each call creates a separate engine with its own handle and session.
std::shared_ptr<Engine> systemEngine() { return std::make_shared<SystemEngine>(); }

}  // namespace veltrano::platform::wfp
