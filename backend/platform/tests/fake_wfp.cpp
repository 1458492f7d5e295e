/*
 * Models the engine as a committed State plus an optional copy of it for the open transaction:
 * begin copies it, the changing calls edit whichever State current() returns, commit moves the
 * copy back, and abort or a failed commit drops it. Before its own checks, each engine call except
 * interfaceLuid asks injected() whether a test has armed it to fail. The inspection methods, and
 * describeFilters through them, read only the committed state.
 */
#include "platform/tests/fake_wfp.h"

#include <algorithm>

#include <fmt/format.h>

namespace veltrano::platform {

using Lock = std::lock_guard<std::mutex>;

FakeWfpEngine::State& FakeWfpEngine::current() { return transaction_ ? *transaction_ : committed_; }

// Counts down the calls armed by failOn. With nth 2, the first call takes 2 to 1 and passes, and
// the second reaches 0, erases the entry and fails. Later calls pass again, and an unarmed name
// always passes.
core::Status FakeWfpEngine::injected(const std::string& call) {
  auto it = failures_.find(call);
  if (it == failures_.end() || --it->second > 0) return {};
  failures_.erase(it);
  return core::failf("{} failed (injected)", call);
}

core::Status FakeWfpEngine::begin() {
  Lock lock(mu_);
  // Checked before the open-transaction test, and transactions_ counts only transactions actually
  // begun.
  if (auto failed = injected("begin"); !failed) return failed;
  if (transaction_) return core::fail("a transaction is already open");
  ++transactions_;
  // A full copy, so everything done before commit is undone by dropping it.
  transaction_ = committed_;
  return {};
}

core::Status FakeWfpEngine::commit() {
  Lock lock(mu_);
  // Checked before injection, so a commit with no open transaction does not use up an armed
  // failure.
  if (!transaction_) return core::fail("no transaction is open");
  if (auto failed = injected("commit"); !failed) {
    transaction_.reset();  // the engine drops a transaction it could not commit
    return failed;
  }
  committed_ = std::move(*transaction_);
  transaction_.reset();
  return {};
}

void FakeWfpEngine::abort() {
  Lock lock(mu_);
  transaction_.reset();
}

core::Status FakeWfpEngine::addProvider() {
  Lock lock(mu_);
  if (auto failed = injected("addProvider"); !failed) return failed;
  // Setting it again is harmless, so a repeated addProvider is not an error.
  current().provider = true;
  return {};
}

core::Result<bool> FakeWfpEngine::hasSublayer(const wfp::Guid& key) {
  Lock lock(mu_);
  if (auto failed = injected("hasSublayer"); !failed) return std::unexpected(failed.error());
  return current().sublayers.contains(key);
}

core::Status FakeWfpEngine::addSublayer(const wfp::Sublayer& sublayer) {
  Lock lock(mu_);
  if (auto failed = injected("addSublayer"); !failed) return failed;
  State& s = current();
  // The provider must be in the same State, either added earlier in this transaction or already
  // committed.
  if (!s.provider) return core::fail("the provider does not exist");
  if (!s.sublayers.emplace(sublayer.key, sublayer).second) return core::fail("the sublayer exists already");
  return {};
}

core::Status FakeWfpEngine::deleteSublayer(const wfp::Guid& key) {
  Lock lock(mu_);
  if (auto failed = injected("deleteSublayer"); !failed) return failed;
  State& s = current();
  for (const auto& [id, entry] : s.filters) {
    // A sublayer that still holds filters is refused before its existence is checked.
    if (entry.first == key) return core::fail("the sublayer is in use");
  }
  if (s.sublayers.erase(key) == 0) return core::fail("the sublayer does not exist");
  return {};
}

core::Status FakeWfpEngine::addFilter(const wfp::Guid& sublayer, const wfp::Filter& filter) {
  Lock lock(mu_);
  if (auto failed = injected("addFilter"); !failed) return failed;
  State& s = current();
  if (!s.sublayers.contains(sublayer)) return core::fail("the sublayer does not exist");
  // Weights above 15 are refused, the range Filter documents.
  if (filter.weight > 15) return core::failf("weight out of range: {}", filter.weight);
  // Ids only grow and are taken only on success, so map order is the order of adding. nextId_ lies
  // outside State, so an aborted transaction does not give its ids back.
  s.filters.emplace(nextId_++, std::pair{sublayer, filter});
  return {};
}

core::Result<std::vector<uint64_t>> FakeWfpEngine::filtersIn(const wfp::Guid& sublayer) {
  Lock lock(mu_);
  if (auto failed = injected("filtersIn"); !failed) return std::unexpected(failed.error());
  std::vector<uint64_t> ids;
  for (const auto& [id, entry] : current().filters) {
    if (entry.first == sublayer) ids.push_back(id);
  }
  return ids;
}

core::Status FakeWfpEngine::deleteFilter(uint64_t id) {
  Lock lock(mu_);
  if (auto failed = injected("deleteFilter"); !failed) return failed;
  if (current().filters.erase(id) == 0) return core::failf("no filter {}", id);
  return {};
}

core::Result<uint64_t> FakeWfpEngine::interfaceLuid(const std::string& alias) {
  Lock lock(mu_);
  auto it = interfaces_.find(alias);
  if (it == interfaces_.end()) return core::failf("no interface \"{}\"", alias);
  return it->second;
}

void FakeWfpEngine::addInterface(std::string alias, uint64_t luid) {
  Lock lock(mu_);
  interfaces_[std::move(alias)] = luid;
}

void FakeWfpEngine::failOn(std::string call, int nth) {
  Lock lock(mu_);
  failures_[std::move(call)] = nth;
}

std::optional<wfp::Sublayer> FakeWfpEngine::sublayer(const wfp::Guid& key) const {
  Lock lock(mu_);
  auto it = committed_.sublayers.find(key);
  if (it == committed_.sublayers.end()) return std::nullopt;
  return it->second;
}

std::vector<wfp::Filter> FakeWfpEngine::filters(const wfp::Guid& sublayer) const {
  Lock lock(mu_);
  std::vector<wfp::Filter> out;
  for (const auto& [id, entry] : committed_.filters) {
    if (entry.first == sublayer) out.push_back(entry.second);
  }
  return out;
}

bool FakeWfpEngine::providerAdded() const {
  Lock lock(mu_);
  return committed_.provider;
}

bool FakeWfpEngine::inTransaction() const {
  Lock lock(mu_);
  return transaction_.has_value();
}

int FakeWfpEngine::transactions() const {
  Lock lock(mu_);
  return transactions_;
}

std::string describeFilter(const wfp::Filter& filter) {
  // Indexed in Layer's declared order: connectV4, connectV6, receiveAcceptV4, receiveAcceptV6.
  static const char* const layers[] = {"out4", "out6", "in4", "in6"};
  // A connectV6 block of weight 0 with one loopback condition reads "out6 w0 block loopback".
  // Conditions follow in their stored order.
  std::string out = fmt::format("{} w{} {}", layers[static_cast<int>(filter.layer)], filter.weight,
                                filter.action == wfp::Action::block ? "block" : "permit");
  for (const auto& c : filter.conditions) {
    switch (c.field) {
      case wfp::Field::loopback: out += " loopback"; break;
      case wfp::Field::localInterface: out += fmt::format(" interface={}", c.number); break;
      case wfp::Field::remoteAddress: out += " address=" + c.address; break;
      case wfp::Field::protocol: out += fmt::format(" protocol={}", c.number); break;
      case wfp::Field::localPort: out += fmt::format(" local-port={}", c.number); break;
      case wfp::Field::remotePort: out += fmt::format(" remote-port={}", c.number); break;
    }
  }
  return out;
}

std::vector<std::string> describeFilters(const FakeWfpEngine& engine, const wfp::Guid& sublayer) {
  std::vector<std::string> out;
  for (const auto& f : engine.filters(sublayer)) out.push_back(describeFilter(f));
  // Sorted as whole strings, so two sets holding the same filters compare equal whatever order
  // they were added in.
  std::ranges::sort(out);
  return out;
}

}  // namespace veltrano::platform
