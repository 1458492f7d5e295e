/*
 * Builds the two whole-sublayer operations on the Engine interface. Each runs its steps inside
 * inTransaction, which begins, commits when every step succeeded and aborts otherwise, so a
 * failure partway leaves the engine as it was. deleteFiltersIn is the shared step that empties a
 * sublayer. Every error is wrapped with what was being attempted.
 */
#include "platform/wfp.h"

#include <functional>

namespace veltrano::platform::wfp {

namespace {

// Runs `steps` in one transaction, aborted when a step or the commit fails.
core::Status inTransaction(Engine& engine, const std::function<core::Status()>& steps) {
  // A transaction that never began is not aborted.
  if (auto begun = engine.begin(); !begun) return core::failWrap("cannot begin a filtering transaction", begun.error());
  core::Status done = steps();
  if (done) {
    done = engine.commit();
    if (!done) done = core::failWrap("cannot commit the filtering transaction", done.error());
  }
  // Also reached when the commit itself failed. FakeWfpEngine has already dropped the transaction
  // by then, so its abort does nothing.
  if (!done) engine.abort();
  return done;
}

core::Status deleteFiltersIn(Engine& engine, const Guid& sublayer) {
  auto ids = engine.filtersIn(sublayer);
  if (!ids) return core::failWrap("cannot list the filters of the sublayer", ids.error());
  for (uint64_t id : *ids) {
    if (auto deleted = engine.deleteFilter(id); !deleted) {
      return core::failWrap(fmt::format("cannot delete filter {}", id), deleted.error());
    }
  }
  return {};
}

}  // namespace

std::vector<Condition> neighbourDiscovery() {
  std::vector<Condition> c{matching(Field::protocol, kICMPv6)};
  // Conditions on one field match when any one does, so the set reads: protocol 58 and one of the
  // types 133 to 136.
  for (uint64_t type : {133, 134, 135, 136}) c.push_back(matching(Field::localPort, type));  // the ICMP type
  return c;
}

core::Status replaceFilters(Engine& engine, const Sublayer& sublayer, const std::vector<Filter>& filters) {
  return inTransaction(engine, [&]() -> core::Status {
    if (auto added = engine.addProvider(); !added) return core::failWrap("cannot add the provider", added.error());
    auto exists = engine.hasSublayer(sublayer.key);
    if (!exists) return core::failWrap("cannot look up the sublayer", exists.error());
    // An existing sublayer keeps its current name and weight, and only its filters are replaced.
    if (*exists) {
      if (auto cleared = deleteFiltersIn(engine, sublayer.key); !cleared) return cleared;
    } else if (auto added = engine.addSublayer(sublayer); !added) {
      return core::failWrap("cannot add the sublayer", added.error());
    }
    for (const auto& filter : filters) {
      if (auto added = engine.addFilter(sublayer.key, filter); !added) {
        return core::failWrap(fmt::format("cannot add filter \"{}\"", filter.name), added.error());
      }
    }
    return {};
  });
}

core::Status removeSublayer(Engine& engine, const Guid& sublayer) {
  return inTransaction(engine, [&]() -> core::Status {
    auto exists = engine.hasSublayer(sublayer);
    if (!exists) return core::failWrap("cannot look up the sublayer", exists.error());
    // When there is nothing to remove, the empty transaction is still committed.
    if (!*exists) return {};
    // Filters go first because deleteSublayer fails while any remain.
    if (auto cleared = deleteFiltersIn(engine, sublayer); !cleared) return cleared;
    if (auto deleted = engine.deleteSublayer(sublayer); !deleted) {
      return core::failWrap("cannot delete the sublayer", deleted.error());
    }
    return {};
  });
}

}  // namespace veltrano::platform::wfp
