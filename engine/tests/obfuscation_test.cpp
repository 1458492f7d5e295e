#include "engine/obfuscation.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::engine {
namespace {

TEST(Obfuscation, ValidatesCombinations) {
  struct Case {
    Obfuscation settings;
    std::string problem;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{.jc = 4, .jmin = 40, .jmax = 70, .s1 = 15, .s2 = 18, .h1 = 1020, .h2 = 2030, .h3 = 3040, .h4 = 4050}, ""},
      {{.h1 = 2}, "h1 and h2 give the same message type"},
      {{.h3 = 77, .h4 = 77}, "h3 and h4 give the same message type"},
      {{.h2 = 4}, "h2 and h4 give the same message type"},
      {{.s1 = 0, .s2 = 56}, "s1 + 148 must differ from s2 + 92: initiations and responses would look alike"},
      {{.jmin = 80, .jmax = 70}, "jmin must not exceed jmax"},
      {{.jmax = 1281}, "jmax must be at most 1280"},
      {{.jc = 129, .jmax = 10}, "jc must be at most 128"},
      {{.s1 = 1133}, "s1 and s2 must be at most 1132"},
  };
  for (const auto& c : cases) {
    const auto problem = c.settings.validate();
    EXPECT_EQ(problem.value_or(""), c.problem);
  }
}

TEST(Obfuscation, ClassifiesByLengthAndTypeField) {
  const Obfuscation custom{.s1 = 10, .s2 = 20, .h1 = 111, .h2 = 222, .h3 = 333, .h4 = 444};
  auto message = [](std::size_t size, std::size_t type_at, std::uint32_t type) {
    std::vector<std::uint8_t> data(size, 0xee);
    store_le32(data.data() + type_at, type);
    return data;
  };
  struct Case {
    const Obfuscation* settings;
    std::vector<std::uint8_t> data;
    std::optional<MessageKind> kind;
    std::size_t offset;
  };
  const Obfuscation plain{};
  const Case cases[] = {
      {&plain, message(148, 0, 1), MessageKind::initiation, 0},
      {&plain, message(92, 0, 2), MessageKind::response, 0},
      {&plain, message(64, 0, 3), MessageKind::cookie_reply, 0},
      {&plain, message(32, 0, 4), MessageKind::transport, 0},
      {&plain, message(149, 0, 1), std::nullopt, 0},
      {&plain, message(31, 0, 4), std::nullopt, 0},
      {&plain, message(148, 0, 0x101), std::nullopt, 0},
      {&custom, message(158, 10, 111), MessageKind::initiation, 10},
      {&custom, message(112, 20, 222), MessageKind::response, 20},
      {&custom, message(64, 0, 333), MessageKind::cookie_reply, 0},
      {&custom, message(1000, 0, 444), MessageKind::transport, 0},
      {&custom, message(148, 0, 1), std::nullopt, 0},  // plain messages are not understood
      {&custom, message(32, 0, 4), std::nullopt, 0},
      {&custom, message(158, 0, 111), std::nullopt, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto got = c.settings->classify(c.data.data(), c.data.size());
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << i;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << i;
    EXPECT_EQ(got->offset, c.offset) << i;
  }
}

}  // namespace
}  // namespace veltrano::engine
