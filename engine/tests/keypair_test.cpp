/*
 * Tests how a KeypairSet rotates keys and which keypairs stay reachable through the shared
 * IndexTable. Keys from an initiator handshake become current at once, while keys from a response
 * wait until confirm() sees them used. Each test builds keypairs with made() and checks with
 * indexed() whether the set has dropped them from the table.
 */
#include "engine/keypair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano::engine {
namespace {

class KeypairSetTest : public ::testing::Test {
 protected:
  IndexTable indices;
  KeypairSet set{indices};

  // The index is reserved with no keypair and then pointed at this one, so the table holds only a
  // weak link and indexed() shows whether the set still keeps the entry.
  std::shared_ptr<Keypair> made(bool initiator) {
    auto keypair = std::make_shared<Keypair>();
    keypair->initiator = initiator;
    keypair->local_index = indices.add(nullptr);
    indices.set_keypair(keypair->local_index, keypair);
    return keypair;
  }
  // True only while the table still resolves the keypair's index to this same object.
  bool indexed(const std::shared_ptr<Keypair>& keypair) const {
    return indices.find(keypair->local_index).keypair.lock() == keypair;
  }
};

TEST_F(KeypairSetTest, InitiatorKeysAreCurrentAtOnceAndThePreviousStaysForPacketsInFlight) {
  const auto first = made(true), second = made(true), third = made(true);
  set.add_as_initiator(first);
  EXPECT_EQ(set.current(), first);
  set.add_as_initiator(second);
  EXPECT_EQ(set.current(), second);
  EXPECT_TRUE(indexed(first));  // previous
  // A third handshake pushes out the first: only the current and previous keys stay indexed.
  set.add_as_initiator(third);
  EXPECT_EQ(set.current(), third);
  EXPECT_TRUE(indexed(second));
  EXPECT_FALSE(indexed(first));
}

TEST_F(KeypairSetTest, ResponderKeysWaitUntilTheInitiatorUsesThem) {
  const auto current = made(true), waiting = made(false);
  set.add_as_initiator(current);
  set.add_as_responder(waiting);
  EXPECT_EQ(set.current(), current);
  EXPECT_FALSE(set.confirm(current));
  EXPECT_FALSE(set.confirm(nullptr));
  EXPECT_TRUE(set.confirm(waiting));
  EXPECT_EQ(set.current(), waiting);
  EXPECT_TRUE(indexed(current));  // previous now
  EXPECT_FALSE(set.confirm(waiting));
  // A newer response replaces a waiting one and drops the previous keys.
  const auto newer = made(false), newest = made(false);
  // The second response replaces the first while both wait, so `newer` is removed. The old
  // previous `current` is dropped as well, leaving `waiting` current.
  set.add_as_responder(newer);
  set.add_as_responder(newest);
  EXPECT_FALSE(indexed(newer));
  EXPECT_FALSE(indexed(current));
  EXPECT_EQ(set.current(), waiting);
}

TEST_F(KeypairSetTest, AnUnconfirmedResponseBecomesPreviousWhenOurOwnHandshakeCompletes) {
  const auto old_current = made(true), unconfirmed = made(false), ours = made(true);
  set.add_as_initiator(old_current);
  set.add_as_responder(unconfirmed);
  // Completing our own handshake while a response waits makes that response the previous keys, not
  // the older current ones.
  set.add_as_initiator(ours);
  EXPECT_EQ(set.current(), ours);
  EXPECT_TRUE(indexed(unconfirmed));
  EXPECT_FALSE(indexed(old_current));
  EXPECT_FALSE(set.confirm(unconfirmed));  // no longer waiting
  // After clear() the table is empty: every index the set still held is removed.
  set.clear();
  EXPECT_EQ(set.current(), nullptr);
  EXPECT_EQ(indices.size(), 0u);
}

}  // namespace
}  // namespace veltrano::engine
