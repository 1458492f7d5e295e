#pragma once
// A filtering engine for tests: the system's objects in memory, transactions that commit or roll
// back as a whole, the rules the real engine enforces (a filter needs its sublayer, a sublayer
// with filters cannot be deleted), and calls made to fail on demand. One fake stands for the
// system: a second kill switch over the same fake finds what the first one left.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wfp.h"

namespace veltrano::platform {

class FakeWfpEngine final : public wfp::Engine {
 public:
  core::Status begin() override;
  core::Status commit() override;
  void abort() override;
  core::Status addProvider() override;
  core::Result<bool> hasSublayer(const wfp::Guid& key) override;
  core::Status addSublayer(const wfp::Sublayer& sublayer) override;
  core::Status deleteSublayer(const wfp::Guid& key) override;
  core::Status addFilter(const wfp::Guid& sublayer, const wfp::Filter& filter) override;
  core::Result<std::vector<uint64_t>> filtersIn(const wfp::Guid& sublayer) override;
  core::Status deleteFilter(uint64_t id) override;
  core::Result<uint64_t> interfaceLuid(const std::string& alias) override;

  // An adapter the system knows.
  void addInterface(std::string alias, uint64_t luid);
  // The `nth` call of `call` ("addFilter", "commit", ...) from now on fails.
  void failOn(std::string call, int nth = 1);

  // What is committed: the sublayer, if there is one, and its filters in the order they were added.
  std::optional<wfp::Sublayer> sublayer(const wfp::Guid& key) const;
  std::vector<wfp::Filter> filters(const wfp::Guid& sublayer) const;
  bool providerAdded() const;
  bool inTransaction() const;
  // How many transactions were begun.
  int transactions() const;

 private:
  struct State {
    bool provider = false;
    std::map<wfp::Guid, wfp::Sublayer> sublayers;
    std::map<uint64_t, std::pair<wfp::Guid, wfp::Filter>> filters;
  };

  // The state calls change: the open transaction's, else the committed one.
  State& current();
  core::Status injected(const std::string& call);

  mutable std::mutex mu_;
  State committed_;
  std::optional<State> transaction_;
  uint64_t nextId_ = 1;
  int transactions_ = 0;
  std::map<std::string, uint64_t> interfaces_;
  std::map<std::string, int> failures_;
};

// One line per filter for comparing filter sets: layer, weight, action and conditions, e.g.
// "out4 w8 permit address=203.0.113.7 protocol=17 remote-port=51820". The display name is left out.
std::string describeFilter(const wfp::Filter& filter);
// The filters of `sublayer` described, sorted (their order means nothing to the engine).
std::vector<std::string> describeFilters(const FakeWfpEngine& engine, const wfp::Guid& sublayer);

}  // namespace veltrano::platform
