/*
 * Tests for the JSON value rules: string trimming, integer parsing from numbers and strings, list
 * splitting from strings and arrays, and member on missing keys or non-objects.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

namespace veltrano::core {
namespace {

using nlohmann::json;

TEST(JsonValueTest, StringRule) {
  EXPECT_EQ(stringValue(json("  wg0 ")), "wg0");
  EXPECT_EQ(stringValue(json("   ")), std::nullopt);
  EXPECT_EQ(stringValue(json(5)), std::nullopt);
  EXPECT_EQ(stringValue(json(nullptr)), std::nullopt);
}

TEST(JsonValueTest, IntegerRule) {
  struct Case {
    json value;
    std::optional<int64_t> want;
  } cases[] = {
      {json(1420), 1420},        {json(1420.9), 1420},     {json(-3.7), -3},
      {json(" 25 "), 25},        {json("+7"), 7},          {json("-7"), -7},
      {json("1.5"), std::nullopt}, {json("abc"), std::nullopt}, {json(""), std::nullopt},
      {json("+-1"), std::nullopt}, {json(true), std::nullopt},  {json::array({1}), std::nullopt},
      {json(nullptr), std::nullopt}, {json(1e30), std::nullopt},
  };
  // The dumped value names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(integerValue(c.value), c.want) << c.value.dump();
}

TEST(JsonValueTest, ListRuleAndSplit) {
  // The blank middle piece and the empty trailing piece are both dropped.
  EXPECT_EQ(splitList("10.0.0.1, ,10.0.0.2,"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_EQ(listValue(json("1.1.1.1,8.8.8.8")), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // Array entries are kept exactly, spaces and empty strings included.
  EXPECT_EQ(listValue(json::array({" a", ""})), (std::vector<std::string>{" a", ""}));
  EXPECT_EQ(listValue(json::array()), std::nullopt);
  // A lone comma splits into two empty pieces, both dropped, so the list is absent.
  EXPECT_EQ(listValue(json(",")), std::nullopt);
  EXPECT_EQ(listValue(json(3)), std::nullopt);
}

TEST(JsonValueTest, MemberOfNonObjectIsNull) {
  json map = {{"a", 1}};
  EXPECT_EQ(member(map, "a"), json(1));
  EXPECT_TRUE(member(map, "b").is_null());
  EXPECT_TRUE(member(json::array({1}), "a").is_null());
}

}  // namespace
}  // namespace veltrano::core
