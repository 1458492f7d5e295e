#pragma once
// The bridge between the page and the back end: calls arrive as a method name with a JSON argument
// list and are checked against the method's declared parameter types before the method runs;
// events leave through the listeners the shells subscribe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::shell {

// Declared parameter types. A JSON object argument arrives as decoded JSON as it is.
enum class ArgType { String, Integer, Boolean, Object, StringList };

// A method's answer: its JSON result (null for methods without one), or the error whose text the
// page receives as the call's failure.
using MethodResult = core::Result<nlohmann::json>;
// Runs with an argument list that matches the declared parameter types.
using MethodHandler = std::function<MethodResult(const nlohmann::json& args)>;

struct CallOutcome {
  enum class Kind {
    Result,         // the method ran and answered `value`
    Failed,         // the method ran and failed with `text`
    UnknownMethod,  // `text` is "unknown method: NAME"
    BadRequest,     // the request or its arguments do not fit; `text` says why
  };
  Kind kind;
  nlohmann::json value;
  std::string text;
};

using EventListener = std::function<void(const std::string& name, const nlohmann::json& args)>;

class Bridge {
 public:
  // Binding happens before the shell starts; calls may then come from any thread.
  void bind(std::string name, std::vector<ArgType> params, MethodHandler handler);
  bool has(std::string_view name) const;
  std::vector<std::string> methodNames() const;

  CallOutcome call(std::string_view method, const nlohmann::json& args) const;
  // A request body {"method": NAME, "args": [...]}.
  CallOutcome callRequest(std::string_view body) const;

  // Listeners run on the emitting thread while the bridge's event lock is held, so every listener
  // sees events in one order; a listener must hand the event on and return at once.
  uint64_t subscribe(EventListener listener);
  void unsubscribe(uint64_t id);
  void emit(const std::string& name, const nlohmann::json& args) const;

 private:
  struct Method {
    std::vector<ArgType> params;
    MethodHandler handler;
  };
  std::map<std::string, Method, std::less<>> methods_;  // fixed once the shell runs

  mutable std::mutex eventMu_;
  std::map<uint64_t, EventListener> listeners_;  // guarded by eventMu_
  uint64_t nextListener_ = 1;                    // guarded by eventMu_
};

}  // namespace veltrano::shell
