/*
 * Tests for Error covering three areas: the outermost-first text of a wrapped chain, the split
 * between a layer's own message and its cause, and the fmt formatter. They also check kind lookup
 * through wrappers and the Result and Status helpers.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

constexpr ErrorKind kBadKey{"bad key"};

TEST(ErrorTest, WrappedChainPrintsOutermostFirst) {
  Error inner = Error::format("key must be exactly 32 bytes, got {}", 31);
  Error mid = wrap("invalid public key", inner);
  Error outer = wrap("configuration validation failed", mid);
  EXPECT_EQ(outer.text(),
            "configuration validation failed: invalid public key: key must be exactly 32 bytes, got 31");
  EXPECT_EQ(outer.message(), "configuration validation failed");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "invalid public key: key must be exactly 32 bytes, got 31");
  // The fmt formatter prints the full chained text, not just the outer message.
  EXPECT_EQ(fmt::format("{}", outer), outer.text());
}

TEST(ErrorTest, KindIsFoundThroughWrappers) {
  Error tagged("no such key", &kBadKey);
  Error outer = wrap("load", wrap("storage", tagged));
  EXPECT_TRUE(outer.is(kBadKey));
  // Same text but no kind pointer, so is finds nothing; matching is by identity, not by wording.
  EXPECT_FALSE(wrap("load", Error("no such key")).is(kBadKey));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return failf("negative value {}", v);
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().text(), "negative value -1");
  Status s = failWrap("outer", Error("inner"));
  EXPECT_EQ(s.error().text(), "outer: inner");
}

}  // namespace
}  // namespace veltrano::core
