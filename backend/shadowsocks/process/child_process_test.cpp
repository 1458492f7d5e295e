#include "shadowsocks/process/child_process.h"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/signal_state.h"

namespace veltrano::shadowsocks::process {
namespace {

using namespace std::chrono_literals;

// tun2socks must not inherit what the client's thread had blocked or ignored, nor share its
// process group (a signal to the client's group would end the tunnel under it).
TEST(ChildProcessTest, ChildHasDefaultSignalsAnEmptyMaskAndItsOwnGroup) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  struct sigaction ignore {}, usr2 {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &usr2);

  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  auto child = ChildProcess::start("/bin/cat", {"/proc/self/status", "/proc/self/stat"}, {},
                                   {.onLine = [&](const std::string& line) {
                                     std::lock_guard lock(mu);
                                     lines.push_back(line);
                                   }});
  sigaction(SIGUSR2, &usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE((*child)->waitFor(10s));
  child->reset();  // joins the reader: every line is in

  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  std::string status;
  for (const std::string& line : lines) status += line + "\n";
  EXPECT_EQ(platform::testing::signalField(status, "SigBlk"), 0u);
  EXPECT_EQ(platform::testing::signalField(status, "SigIgn"), 0u);
  // The last line is /proc/self/stat: "PID (cat) STATE PPID PGRP ...".
  std::istringstream stat(lines.back());
  std::string pid, name, state, parent, group;
  stat >> pid >> name >> state >> parent >> group;
  EXPECT_EQ(group, pid);
}

}  // namespace
}  // namespace veltrano::shadowsocks::process
