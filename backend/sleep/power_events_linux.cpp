// Power notices on Linux: logind's PrepareForSleep signal on the system bus (true before a
// suspend, false after the resume), and logind's delay lock for sleep, held while awake and let go
// once the sleep callback has finished.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <systemd/sd-bus.h>

#include "core/error.h"
#include "core/text_log.h"
#include "sleep/sleep_detector.h"

namespace veltrano::sleep {

namespace {

// run blocks on the calling thread until stop, which may come from another thread and only writes
// to the eventfd. The delay-lock descriptor is atomic because the loop, the sleep callback's task
// and the destructor may each take it.
class LogindPowerEvents final : public PowerEvents {
 public:
  // The eventfd starts at 0 and is non-blocking; if it cannot be made, wakeFd_ is -1 and run
  // returns at once.
  explicit LogindPowerEvents(std::string busAddress)
      : busAddress_(std::move(busAddress)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Any lock still held is given back before the eventfd closes.
  ~LogindPowerEvents() override {
    releaseDelayLock();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  void run(SleepDetector& detector) override {
    if (wakeFd_ < 0) {
      core::textLogf("Failed to create stop signal for sleep detection: {}", core::errnoText(errno));
      return;
    }
    sd_bus* bus = nullptr;
    // A failed open leaves bus null, and the returned code is a negative errno, hence -rc.
    int rc = open(&bus);
    if (rc < 0) {
      core::textLogf("System bus not available, running without sleep detection: {}", core::errnoText(-rc));
      return;
    }
    // Set before subscribing, since onSignal dereferences it.
    detector_ = &detector;
    sd_bus_slot* slot = nullptr;
    rc = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "PrepareForSleep", &LogindPowerEvents::onSignal, this);
    if (rc < 0) {
      core::textLogf("Failed to subscribe to sleep notices: {}", core::errnoText(-rc));
    } else {
      core::textLog("Sleep detector started successfully");
      askForDelayLock(bus);
      if (loop(bus)) core::textLog("Sleep detector stopped");
    }
    // Reached after a failed subscription or after the loop ends; the bus is flushed so queued
    // messages go out before it closes.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    // No more sleep notices will be handled, so a lock still held is let go.
    releaseDelayLock();
  }

  void stop() override {
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, making it readable so the loop's poll returns; a failed write
    // is ignored.
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }

 private:
  int open(sd_bus** bus) {
    // An empty address means the default system bus; otherwise a client bus is built for the given
    // address.
    if (busAddress_.empty()) return sd_bus_open_system(bus);
    int rc = sd_bus_new(bus);
    if (rc < 0) return rc;
    if ((rc = sd_bus_set_address(*bus, busAddress_.c_str())) < 0 || (rc = sd_bus_set_bus_client(*bus, 1)) < 0 ||
        (rc = sd_bus_start(*bus)) < 0) {
      *bus = sd_bus_unref(*bus);
    }
    return rc;
  }

  // Asks logind for its delay lock for sleep; the answer comes in the loop. Without it (no logind,
  // or not allowed) the machine may suspend before the sleep callback has finished, which is logged.
  void askForDelayLock(sd_bus* bus) {
    // With a null slot the pending call is tied to the bus, and onDelayLock runs from
    // sd_bus_process in the loop.
    int rc = sd_bus_call_method_async(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "Inhibit", &LogindPowerEvents::onDelayLock,
                                      this, "ssss", "sleep", "Veltrano VPN", "Closing the VPN connection before sleep",
                                      "delay");
    if (rc < 0) core::textLogf("No delay lock for sleep: {}", core::errnoText(-rc));
  }

  static int onDelayLock(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerEvents*>(userdata);
    // An error reply leaves no lock, and the loop goes on without one.
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      core::textLogf("No delay lock for sleep: {}", error->message != nullptr ? error->message : error->name);
      return 0;
    }
    int fd = -1;
    // The descriptor read with "h" belongs to the reply and closes with it, so a close-on-exec
    // duplicate numbered 3 or higher is kept instead.
    if (sd_bus_message_read(reply, "h", &fd) < 0 || (fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
      core::textLog("No delay lock for sleep: an unreadable answer");
      return 0;
    }
    // A previous lock is closed before the new one is stored, so at most one is held.
    self->releaseDelayLock();
    self->delayLock_.store(fd);
    return 0;
  }

  void releaseDelayLock() {
    // exchange hands the descriptor to exactly one caller, so it is closed once even when two
    // threads release at the same time.
    const int fd = delayLock_.exchange(-1);
    if (fd >= 0) close(fd);
  }

  // Handles messages until stop (true) or until the bus fails (false, logged).
  bool loop(sd_bus* bus) {
    for (;;) {
      int rc;
      // Handles every queued message, callbacks included, until sd_bus_process reports 0 for
      // nothing left or a negative error.
      while ((rc = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (rc < 0) {
        core::textLogf("Lost the system bus, running without sleep detection: {}", core::errnoText(-rc));
        return false;
      }
      // Waits on the bus descriptor for the events sd-bus asks for, and on the eventfd for stop.
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd_, POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds, or UINT64_MAX
      // for none, so it is turned into a relative poll timeout in milliseconds.
      sd_bus_get_timeout(bus, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        // Rounded up and capped at 60 s. A deadline 1500 µs away gives (1500+999)/1000 = 2 ms, so
        // poll does not wake before the deadline, and one already past gives 0.
        timeout = usec <= nowUsec ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUsec + 999) / 1000, 60000));
      }
      // A signal interrupting poll is not an error; the loop simply processes the bus again.
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        core::textLogf("Sleep detector wait failed: {}", core::errnoText(errno));
        return false;
      }
      // The eventfd's counter is not read back; its being readable is enough to end this loop.
      if (fds[1].revents & POLLIN) return true;
    }
  }

  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindPowerEvents*>(userdata);
    int start = 0;
    // A signal without a readable boolean is ignored.
    if (sd_bus_message_read(message, "b", &start) < 0) return 0;
    if (start) {
      // The sleep callback's task owns the lock from here: a resume may take a new one meanwhile.
      const int lock = self->delayLock_.exchange(-1);
      // The lock closes only in the completion passed to suspending, so logind holds off the
      // suspend until that runs; -1 means no lock was held and nothing is closed.
      self->detector_->suspending([lock] {
        if (lock >= 0) close(lock);
      });
    } else {
      // A fresh delay lock is asked for first so the next sleep is delayed too, then the resume is
      // reported through the detector's window-message handler.
      self->askForDelayLock(sd_bus_message_get_bus(message));
      self->detector_->wndProc(kWmPowerBroadcast, kPbtApmResumeAutomatic);
    }
    return 0;
  }

  const std::string busAddress_;
  const int wakeFd_;
  SleepDetector* detector_ = nullptr;
  // -1 while no lock is held.
  std::atomic<int> delayLock_{-1};
};

}  // namespace

// An empty address selects the default system bus when run opens it.
std::shared_ptr<PowerEvents> makePowerEvents(const std::string& systemBusAddress) {
  return std::make_shared<LogindPowerEvents>(systemBusAddress);
}

}  // namespace veltrano::sleep
