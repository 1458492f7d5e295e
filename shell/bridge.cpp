/*
 * A call looks up the method, checks the length of the argument list and each element's type with
 * fits, and only then runs the handler. The handler's result or error becomes a CallOutcome.
 * callRequest parses a raw body and hands its method and args to call. Events reach listeners
 * under eventMu_; the method map is read without a lock.
 */
#include "bridge.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace veltrano::shell {

namespace {

using nlohmann::json;

std::string_view typeName(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Integer: return "an integer";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Object: return "an object";
    case ArgType::StringList: return "a list of strings";
  }
  return "a value";
}

bool fits(const json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Object: return value.is_object();
    case ArgType::Integer: {
      // The methods take 32-bit integers: a number beyond them is refused, never cut down to one.
      constexpr int64_t limit = std::numeric_limits<int32_t>::max();
      if (value.is_number_unsigned()) return value.get<uint64_t>() <= uint64_t{limit};
      // The range is symmetric, from −2147483647 to 2147483647, so −2147483648 is refused.
      // Unsigned numbers need only the upper bound.
      if (value.is_number_integer()) return value.get<int64_t>() >= -limit && value.get<int64_t>() <= limit;
      if (!value.is_number_float()) return false;
      // The page has only one number type: 3.0 is the integer 3, 3.5 is no integer.
      double d = value.get<double>();
      // Example: 2147483647.0 passes, while NaN, infinities and 1e10 fail.
      return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= double(limit);
    }
    case ArgType::StringList:
      if (!value.is_array()) return false;
      for (const auto& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

CallOutcome badRequest(std::string text) { return {CallOutcome::Kind::BadRequest, nullptr, std::move(text)}; }

}  // namespace

void Bridge::bind(std::string name, std::vector<ArgType> params, MethodHandler handler) {
  // Binding an already bound name replaces the earlier method.
  methods_[std::move(name)] = Method{std::move(params), std::move(handler)};
}

bool Bridge::has(std::string_view name) const { return methods_.find(name) != methods_.end(); }

std::vector<std::string> Bridge::methodNames() const {
  std::vector<std::string> names;
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

CallOutcome Bridge::call(std::string_view name, const json& args) const {
  auto it = methods_.find(name);
  // The name is checked before the arguments, so an unknown method is reported as such whatever
  // its args.
  if (it == methods_.end()) return {CallOutcome::Kind::UnknownMethod, nullptr, fmt::format("unknown method: {}", name)};
  const Method& method = it->second;
  if (!args.is_array()) return badRequest("args must be a list");
  if (args.size() != method.params.size()) {
    return badRequest(fmt::format("{} takes {} arguments, got {}", name, method.params.size(), args.size()));
  }
  // The first misfit stops the check, and the message numbers arguments from 1.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!fits(args[i], method.params[i])) {
      return badRequest(fmt::format("{}: argument {} must be {}", name, i + 1, typeName(method.params[i])));
    }
  }
  MethodResult result = method.handler(args);
  if (!result) return {CallOutcome::Kind::Failed, nullptr, result.error().text()};
  return {CallOutcome::Kind::Result, std::move(*result), {}};
}

CallOutcome Bridge::callRequest(std::string_view body) const {
  // The parse is exception-free: a malformed body yields a discarded value instead of a throw.
  json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return badRequest("body is not JSON");
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string() ||
      !request.contains("args") || !request["args"].is_array()) {
    return badRequest(R"(expected {"method": NAME, "args": [...]})");
  }
  return call(request["method"].get<std::string>(), request["args"]);
}

uint64_t Bridge::subscribe(EventListener listener) {
  std::lock_guard lock(eventMu_);
  // Ids start at 1 and rise by one per subscription, so listeners_ iterates in subscription order.
  uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void Bridge::unsubscribe(uint64_t id) {
  std::lock_guard lock(eventMu_);
  listeners_.erase(id);
}

void Bridge::emit(const std::string& name, const json& args) const {
  std::lock_guard lock(eventMu_);
  // The lock is held across every listener call, so no subscribe or unsubscribe interleaves with a
  // delivery.
  for (const auto& [id, listener] : listeners_) listener(name, args);
}

}  // namespace veltrano::shell
