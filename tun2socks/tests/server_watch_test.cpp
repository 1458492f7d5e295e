/*
 * Drives ServerWatch through scripted timelines and checks the Change each call returns, along
 * with the final unresponsive state. Each Step is an event at an offset from the clock's epoch,
 * and apply maps it to one ServerWatch call. Every case starts from a fresh watch, so no state
 * carries between cases. The second test checks when probe_due asks for a probe: never while all
 * goes well, at once after a failure, then once every kServerProbeInterval, and still while
 * unresponsive until an answer comes.
 */
#include "tun2socks/server_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::tun2socks {
namespace {

using namespace std::chrono_literals;
using Change = ServerWatch::Change;
using connection::kServerFailureWindow;
using connection::kServerVerdictDelay;

// Each value maps to one ServerWatch call in apply; the two *_deadline values report an attempt
// that began kRelayConnectDeadline before the time it is reported.
enum class Event { failed, connect_deadline, closed, probe_failed, probe_deadline, received, answered, stalled, restart, tick };

// What happens at a time since the start; `destination` only for a close before any reply.
struct Step {
  Event event;
  std::chrono::milliseconds at;
  // The Change this step's call must return; most steps expect none.
  Change change = Change::none;
  // Passed unchanged to closed_before_reply. Repeating one value stands for one destination, as
  // the cases using 7 do.
  std::uint64_t destination = 0;
};

Change apply(ServerWatch& watch, const Step& step) {
  // Offsets count from the default time_point, so 2s means two seconds after every case's start.
  const auto now = ServerWatch::Clock::time_point{} + step.at;
  switch (step.event) {
    case Event::failed: return watch.failed(now, now);
    // For {connect_deadline, 5s} the connect began at 5s minus kRelayConnectDeadline and its
    // failure is reported at 5s.
    case Event::connect_deadline: return watch.failed(now - connection::kRelayConnectDeadline, now);
    case Event::closed: return watch.closed_before_reply(step.destination, now);
    case Event::probe_failed: return watch.probe_failed(now, now);
    case Event::probe_deadline: return watch.probe_failed(now - connection::kRelayConnectDeadline, now);
    case Event::received: return watch.received(now);
    case Event::answered: return watch.answered(now);
    case Event::stalled: return watch.stalled(now);
    // restart returns nothing, so a restart step can only expect Change::none.
    case Event::restart: watch.restart(now); return Change::none;
    case Event::tick: return watch.tick(now);
  }
  // Reached only for a value outside the enum; it keeps every path returning a Change.
  return Change::none;
}

TEST(ServerWatch, UnresponsiveWhenNothingAnsweredAfterTheFirstFailureAndAProbeFailed) {
  using enum Event;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool unresponsive;
  };
  // Steps run in table order and times need not rise: one restart case ticks at 10s and then
  // reports a connect_deadline at 6s.
  const Case cases[] = {
      {"killed: refused connects and refused probes",
       {{failed, 0ms}, {probe_failed, 10ms}, {probe_failed, 2s}, {tick, kServerVerdictDelay - 1ms},
        {tick, kServerVerdictDelay, Change::unresponsive}, {probe_failed, 10s}, {tick, 11s}},
       true},
      {"black-holed: the probe fails only at its own deadline",
       {{failed, 0ms}, {tick, 4s}, {probe_failed, 5s}, {tick, kServerVerdictDelay, Change::unresponsive}},
       true},
      {"a connect past its deadline: silent since its SYN, the failed probe decides",
       {{connect_deadline, 5s}, {tick, 8s}, {probe_failed, 10s, Change::unresponsive}},
       true},
      {"a connect past its deadline, with an answer on another connection meanwhile",
       {{answered, 2s}, {connect_deadline, 5s}, {probe_failed, 9s}, {tick, 2s + kServerVerdictDelay - 1ms},
        {tick, 2s + kServerVerdictDelay, Change::unresponsive}},
       true},
      {"the failures alone, with no failed probe, are no verdict",
       {{failed, 0ms}, {failed, 4s}, {failed, 8s}, {tick, 12s}},
       false},
      {"a probe that connects clears the failure",
       {{failed, 0ms}, {answered, 50ms}, {tick, 20s}},
       false},
      {"a reply starts the count again",
       {{failed, 0ms}, {probe_failed, 1s}, {answered, 4s}, {failed, 6s}, {probe_failed, 7s},
        {tick, 6s + kServerVerdictDelay - 1ms}, {tick, 6s + kServerVerdictDelay, Change::unresponsive}},
       true},
      {"two failures an hour apart: the first aged out",
       {{failed, 0ms}, {tick, kServerFailureWindow}, {failed, 1h}, {probe_failed, 1h + 1s}, {tick, 1h + 2s},
        {tick, 1h + kServerVerdictDelay, Change::unresponsive}},
       true},
      {"a stale suspicion is not revived by a late probe",
       {{failed, 0ms}, {tick, kServerFailureWindow}, {probe_failed, 1h}, {tick, 1h + 1s}},
       false},
      {"one destination refusing again and again is not the server",
       {{closed, 0ms, Change::none, 7}, {closed, 1s, Change::none, 7}, {closed, 2s, Change::none, 7},
        {probe_failed, 3s}, {closed, 20s, Change::none, 7}, {tick, 30s}},
       false},
      {"closes before any reply on three destinations make the server suspect",
       {{closed, 0ms, Change::none, 1}, {closed, 1s, Change::none, 2}, {closed, 2s, Change::none, 3},
        {probe_failed, 3s}, {tick, 2s + kServerVerdictDelay, Change::unresponsive}},
       true},
      {"closes on three destinations spread beyond the window do not add up",
       {{closed, 0ms, Change::none, 1}, {closed, kServerFailureWindow, Change::none, 2},
        {closed, 2 * kServerFailureWindow, Change::none, 3}, {probe_failed, 61s}, {tick, 80s}},
       false},
      {"black-holed under a download: the bytes stop, the probe runs into its deadline; 11 s after the last byte",
       {{received, 0ms}, {stalled, 2999ms}, {stalled, 3s}, {probe_deadline, 8s}, {connect_deadline, 10200ms},
        {tick, 3s + kServerVerdictDelay - 1ms}, {tick, 3s + kServerVerdictDelay, Change::unresponsive}},
       true},
      {"a healthy server's download pauses: the probe connects; one suspicion for each stop",
       {{received, 0ms}, {stalled, 3s}, {answered, 3050ms}, {stalled, 10s}, {tick, 20s}, {received, 21s},
        {stalled, 24s}, {answered, 24050ms}, {tick, 40s}},
       false},
      {"connects that find no network count for nothing, nor does what failed before them",
       {{failed, 0ms}, {probe_failed, 1s}, {restart, 2s}, {tick, 10s}, {connect_deadline, 6s}, {restart, 12s}, {tick, 30s}},
       false},
      {"the network back: failures count again from then",
       {{failed, 0ms}, {probe_failed, 1s}, {restart, 2s}, {failed, 3s}, {probe_failed, 4s},
        {tick, 3s + kServerVerdictDelay - 1ms}, {tick, 3s + kServerVerdictDelay, Change::unresponsive}},
       true},
      {"a probe out across a restart says nothing",
       {{failed, 0ms}, {restart, 2s}, {failed, 3s}, {probe_deadline, 6s}, {tick, 20s}},
       false},
      {"resume from sleep: bytes that stopped before it are no stall",
       {{received, 0ms}, {restart, 1s}, {stalled, 10s}, {probe_failed, 11s}, {tick, 30s}},
       false},
      {"no network after the verdict: still unresponsive until an answer",
       {{failed, 0ms}, {probe_failed, 1s}, {tick, kServerVerdictDelay, Change::unresponsive}, {restart, 9s}, {tick, 20s}},
       true},
      {"an answer after the verdict: answering",
       {{failed, 0ms}, {probe_failed, 1s}, {tick, kServerVerdictDelay, Change::unresponsive},
        {tick, kServerVerdictDelay + kServerFailureWindow}, {answered, 60s, Change::answering}, {failed, 61s}},
       false},
  };
  for (const auto& c : cases) {
    // A fresh watch per case keeps each timeline independent of the others.
    ServerWatch watch;
    for (const auto& step : c.steps) {
      // The message names the case and the step's offset, so a failing step can be found in the
      // table.
      EXPECT_EQ(apply(watch, step), step.change) << c.name << " at " << step.at.count() << " ms";
    }
    // Checked only after the last step, so a case that turned unresponsive and then heard an
    // answer ends false.
    EXPECT_EQ(watch.unresponsive(), c.unresponsive) << c.name;
  }
}

TEST(ServerWatch, ProbesEveryIntervalWhileSuspectOrUnresponsive) {
  using connection::kServerProbeInterval;
  ServerWatch watch;
  const ServerWatch::Clock::time_point start{};
  EXPECT_FALSE(watch.probe_due(start)) << "no probe while every connection went well";
  // A failure at the start makes the server suspect.
  watch.failed(start, start);
  EXPECT_TRUE(watch.probe_due(start)) << "the first probe goes out at once";
  EXPECT_FALSE(watch.probe_due(start + kServerProbeInterval - 1ms));
  EXPECT_TRUE(watch.probe_due(start + kServerProbeInterval));
  // The probe fails at 3s, after the failure at 0, so the verdict lands kServerVerdictDelay after
  // that failure.
  watch.probe_failed(start + 3s, start + 3s);
  ASSERT_EQ(watch.tick(start + kServerVerdictDelay), Change::unresponsive);
  EXPECT_TRUE(watch.probe_due(start + kServerVerdictDelay + kServerFailureWindow))
      << "an unresponsive server is still probed, to tell when it answers again";
  // An answer ends the suspicion, so no probe is due at that same moment.
  watch.answered(start + 2 * kServerFailureWindow);
  EXPECT_FALSE(watch.probe_due(start + 2 * kServerFailureWindow));
}

}  // namespace
}  // namespace veltrano::tun2socks
