#pragma once
// Test support: an EventEmitter that keeps every event it is given.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/event_emitter.h"

namespace veltrano::connection {

class RecordingEmitter : public EventEmitter {
 public:
  void emit(const std::string& name, const nlohmann::json& args) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, args);
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The arguments of each event called `name`, each as its first argument's string.
  std::vector<std::string> firstArgs(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, args] : events_) {
      if (n == name) out.push_back(args.at(0).get<std::string>());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace veltrano::connection
