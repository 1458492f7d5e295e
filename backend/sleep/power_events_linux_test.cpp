#include "sleep/sleep_detector.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "sleep/tests/callback_counter.h"

extern char** environ;

namespace veltrano::sleep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// logind's Inhibit, played here: each call gets the write end of a new pipe; the test keeps the
// read end, which hangs up once every copy of the lock has been let go.
struct DelayLocks {
  std::vector<std::string> asked;  // "what mode" of each call
  std::vector<int> held;           // the read ends
  ~DelayLocks() {
    for (int fd : held) close(fd);
  }
};

int onInhibit(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* locks = static_cast<DelayLocks*>(userdata);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  locks->asked.push_back(std::string(what) + " " + mode);
  locks->held.push_back(fds[0]);
  const int rc = sd_bus_reply_method_return(call, "h", fds[1]);
  close(fds[1]);
  return rc;
}

const sd_bus_vtable kLogindManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A private bus (dbus-daemon started here) on which the test plays logind.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrano-sleep-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    address_ = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow send_type="signal"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", "--print-address", nullptr};
    int rc = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_EQ(rc, 0) << "dbus-daemon: " << strerror(rc);
    // The daemon prints its address once it listens.
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(fds[0]);
    ASSERT_FALSE(line.empty()) << "dbus-daemon did not start";
    logind_ = connect();
    ASSERT_GE(sd_bus_request_name(logind_, "org.freedesktop.login1", 0), 0);
    ASSERT_GE(sd_bus_add_object_vtable(logind_, &manager_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       kLogindManager, &locks_),
              0);
  }

  void TearDown() override {
    sd_bus_slot_unref(manager_);
    sd_bus_flush_close_unref(logind_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  sd_bus* connect() {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    EXPECT_GE(sd_bus_set_address(bus, address_.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(bus, 1), 0);
    EXPECT_GE(sd_bus_start(bus), 0);
    return bus;
  }

  // Sends PrepareForSleep from `bus` and returns once the daemon has routed it.
  static void prepareForSleep(sd_bus* bus, bool start) {
    ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 "b", static_cast<int>(start)),
              0);
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", nullptr, &reply, ""),
              0);
    sd_bus_message_unref(reply);
  }

  // Answers the calls to logind until `done` holds (10 s at most).
  bool serveLogind(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      while (sd_bus_process(logind_, nullptr) > 0) {
      }
      sd_bus_wait(logind_, 20000);
    }
    return true;
  }

  // Waits until a started detector listens: it asks for its delay lock once it has subscribed.
  void waitUntilListening() {
    const std::size_t before = locks_.held.size();
    ASSERT_TRUE(serveLogind([&] { return locks_.held.size() > before; })) << "the detector never subscribed";
  }

  int uniqueNames() {
    sd_bus_message* reply = nullptr;
    EXPECT_GE(sd_bus_call_method(logind_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "ListNames", nullptr, &reply, ""),
              0);
    char** names = nullptr;
    EXPECT_GE(sd_bus_message_read_strv(reply, &names), 0);
    int n = 0;
    for (char** p = names; p != nullptr && *p != nullptr; ++p) {
      if (**p == ':') ++n;
      free(*p);
    }
    free(names);
    sd_bus_message_unref(reply);
    return n;
  }

  fs::path dir_;
  std::string address_;
  pid_t daemon_ = 0;
  sd_bus* logind_ = nullptr;
  DelayLocks locks_;
  sd_bus_slot* manager_ = nullptr;
};

TEST_F(PrivateBus, PrepareForSleepDrivesTheCallbacks) {
  Counter sleeps, wakes;
  {
    SleepDetector detector(address_);
    detector.SetOnSleepCallback(sleeps.callback());
    detector.SetOnWakeCallback(wakes.callback());
    detector.SetEnabled(true);
    detector.Start();
    detector.Start();
    waitUntilListening();
    // This test's connection and one of the detector: Start twice made one thread.
    EXPECT_EQ(uniqueNames(), 2);

    int wakesBefore = wakes.count();
    prepareForSleep(logind_, true);
    ASSERT_TRUE(sleeps.waitFor(1));
    prepareForSleep(logind_, false);
    ASSERT_TRUE(wakes.waitFor(wakesBefore + 1));
  }
  EXPECT_EQ(sleeps.count(), 1);
}

TEST_F(PrivateBus, DisabledDetectorAndForeignSendersCallNothing) {
  Counter sleeps, wakes;
  sd_bus* stranger = connect();
  {
    SleepDetector detector(address_);
    detector.SetOnSleepCallback(sleeps.callback());
    detector.SetOnWakeCallback(wakes.callback());
    detector.Start();
    waitUntilListening();

    // Disabled: the suspend notice reaches no callback; the resume after it still does.
    int wakesBefore = wakes.count();
    prepareForSleep(logind_, true);
    prepareForSleep(logind_, false);
    ASSERT_TRUE(wakes.waitFor(wakesBefore + 1));

    // Enabled, but the notice comes from a connection that is not logind.
    detector.SetEnabled(true);
    wakesBefore = wakes.count();
    prepareForSleep(stranger, true);
    prepareForSleep(logind_, false);
    ASSERT_TRUE(wakes.waitFor(wakesBefore + 1));
  }  // waits for every callback task
  EXPECT_EQ(sleeps.count(), 0);
  sd_bus_flush_close_unref(stranger);
}

TEST_F(PrivateBus, StopIsPromptAndStartWorksAgain) {
  Counter wakes;
  SleepDetector detector(address_);
  detector.SetOnWakeCallback(wakes.callback());
  detector.Stop();  // never started: nothing to do
  for (int run = 0; run < 2; ++run) {
    detector.Start();
    waitUntilListening();
    auto begin = std::chrono::steady_clock::now();
    detector.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  }
  // The detector's connection is gone.
  EXPECT_EQ(uniqueNames(), 1);
}

// Whether the lock whose read end is `fd` is let go within `limit`.
bool letGo(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLHUP) != 0;
}

TEST_F(PrivateBus, SuspendWaitsForTheSleepCallbackThroughLogindsDelayLock) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Counter sleeps;
  {
    SleepDetector detector(address_);
    detector.SetOnSleepCallback([&] {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      sleeps.callback()();
    });
    detector.SetEnabled(true);
    detector.Start();
    waitUntilListening();
    EXPECT_EQ(locks_.asked, std::vector<std::string>{"sleep delay"});

    prepareForSleep(logind_, true);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    EXPECT_FALSE(letGo(locks_.held[0], 0ms)) << "the lock went before the sleep callback ended";
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(sleeps.waitFor(1));
    EXPECT_TRUE(letGo(locks_.held[0], 10000ms));

    // Awake again: the detector holds a new lock until it stops.
    prepareForSleep(logind_, false);
    ASSERT_TRUE(serveLogind([&] { return locks_.held.size() == 2; }));
    EXPECT_FALSE(letGo(locks_.held[1], 0ms));
  }
  EXPECT_TRUE(letGo(locks_.held[1], 10000ms));
}

TEST(SleepDetectorWithoutBus, RunsWithoutSleepDetection) {
  Counter wakes;
  SleepDetector detector("unix:path=/nonexistent/veltrano-test-bus");
  detector.SetOnWakeCallback(wakes.callback());
  detector.Start();
  auto begin = std::chrono::steady_clock::now();
  detector.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(wakes.count(), 0);
}

}  // namespace
}  // namespace veltrano::sleep
