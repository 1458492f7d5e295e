#include "service_adapters.h"

#include "sleep/sleep_detector.h"

namespace veltrano::app {

namespace {

class SystemSleepDetector final : public SleepDetector {
 public:
  void SetOnSleep(std::function<void()> callback) override { detector_.SetOnSleepCallback(std::move(callback)); }
  // The detector runs without detection when the system gives no power notices; it logs that itself.
  core::Status Start() override {
    detector_.Start();
    return {};
  }
  void SetEnabled(bool enabled) override { detector_.SetEnabled(enabled); }
  void Stop() override { detector_.Stop(); }

 private:
  sleep::SleepDetector detector_;
};

}  // namespace

ServiceMakers buildServiceMakers() {
  ServiceMakers makers;
  makers.sleepDetector = [] { return std::make_shared<SystemSleepDetector>(); };
  return makers;
}

}  // namespace veltrano::app
