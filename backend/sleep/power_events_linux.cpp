// Power notices on Linux: logind's PrepareForSleep signal on the system bus (true before a
// suspend, false after the resume).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <systemd/sd-bus.h>

#include "core/error.h"
#include "core/text_log.h"
#include "sleep/sleep_detector.h"

namespace veltrano::sleep {

namespace {

class LogindPowerEvents final : public PowerEvents {
 public:
  explicit LogindPowerEvents(std::string busAddress)
      : busAddress_(std::move(busAddress)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LogindPowerEvents() override {
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  void run(SleepDetector& detector) override {
    if (wakeFd_ < 0) {
      core::textLogf("Failed to create stop signal for sleep detection: {}", core::errnoText(errno));
      return;
    }
    sd_bus* bus = nullptr;
    int rc = open(&bus);
    if (rc < 0) {
      core::textLogf("System bus not available, running without sleep detection: {}", core::errnoText(-rc));
      return;
    }
    sd_bus_slot* slot = nullptr;
    rc = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "PrepareForSleep", &LogindPowerEvents::onSignal,
                             &detector);
    if (rc < 0) {
      core::textLogf("Failed to subscribe to sleep notices: {}", core::errnoText(-rc));
    } else {
      core::textLog("Sleep detector started successfully");
      if (loop(bus)) core::textLog("Sleep detector stopped");
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  void stop() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

 private:
  int open(sd_bus** bus) {
    if (busAddress_.empty()) return sd_bus_open_system(bus);
    int rc = sd_bus_new(bus);
    if (rc < 0) return rc;
    if ((rc = sd_bus_set_address(*bus, busAddress_.c_str())) < 0 || (rc = sd_bus_set_bus_client(*bus, 1)) < 0 ||
        (rc = sd_bus_start(*bus)) < 0) {
      *bus = sd_bus_unref(*bus);
    }
    return rc;
  }

  // Handles messages until stop (true) or until the bus fails (false, logged).
  bool loop(sd_bus* bus) {
    for (;;) {
      int rc;
      while ((rc = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (rc < 0) {
        core::textLogf("Lost the system bus, running without sleep detection: {}", core::errnoText(-rc));
        return false;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd_, POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(bus, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout = usec <= nowUsec ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUsec + 999) / 1000, 60000));
      }
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        core::textLogf("Sleep detector wait failed: {}", core::errnoText(errno));
        return false;
      }
      if (fds[1].revents & POLLIN) return true;
    }
  }

  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0) return 0;
    static_cast<SleepDetector*>(userdata)->wndProc(kWmPowerBroadcast, start ? kPbtApmSuspend : kPbtApmResumeAutomatic);
    return 0;
  }

  const std::string busAddress_;
  const int wakeFd_;
};

}  // namespace

std::shared_ptr<PowerEvents> makePowerEvents(const std::string& systemBusAddress) {
  return std::make_shared<LogindPowerEvents>(systemBusAddress);
}

}  // namespace veltrano::sleep
