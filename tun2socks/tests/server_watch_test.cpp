#include "tun2socks/server_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::tun2socks {
namespace {

using namespace std::chrono_literals;
using Change = ServerWatch::Change;
constexpr auto kLimit = connection::kServerSilenceLimit;

// What happens at a time since the start: a failed connection, or a reply.
struct Step {
  std::chrono::milliseconds at;
  bool reply;
  Change change;
};

TEST(ServerWatch, UnresponsiveOnlyWhenEveryAttemptFailedForTheLimit) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool unresponsive;
  };
  const Case cases[] = {
      {"failures spanning the limit", {{0s, false, Change::none}, {5s, false, Change::none}, {kLimit - 1ms, false, Change::none}, {kLimit, false, Change::unresponsive}, {kLimit + 1s, false, Change::none}}, true},
      {"one failure, then nothing tried", {{0s, false, Change::none}}, false},
      {"a reply before the limit starts the count again",
       {{0s, false, Change::none}, {10s, true, Change::none}, {kLimit, false, Change::none}, {kLimit + 10s, false, Change::none}}, false},
      {"a reply after the report: answering",
       {{0s, false, Change::none}, {kLimit, false, Change::unresponsive}, {kLimit + 2s, true, Change::answering}, {kLimit + 3s, false, Change::none}}, false},
      {"replies only", {{0s, true, Change::none}, {60s, true, Change::none}}, false},
  };
  for (const auto& c : cases) {
    ServerWatch watch;
    const ServerWatch::Clock::time_point start{};
    for (const auto& step : c.steps) {
      EXPECT_EQ(step.reply ? watch.answered() : watch.failed(start + step.at), step.change)
          << c.name << " at " << step.at.count() << " ms";
    }
    EXPECT_EQ(watch.unresponsive(), c.unresponsive) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::tun2socks
