// libFuzzer target: request bodies as the page posts them to the bridge. The bridge binds, for each
// parameter list the page's methods declare, one of those methods by name; its handler converts the
// arguments the way the bound methods do and acts on nothing. Nothing may crash or throw, a method
// runs only with arguments that fit its parameters, and an integer argument reaches the method with
// the value the page sent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

using namespace veltrano::shell;
using nlohmann::json;

namespace {

void convert(const json& value, ArgType type) {
  switch (type) {
    case ArgType::String: value.get_ref<const std::string&>(); return;
    case ArgType::Boolean: value.get<bool>(); return;
    case ArgType::Object:
      if (!value.is_object()) std::abort();
      return;
    case ArgType::StringList: value.get<std::vector<std::string>>(); return;
    case ArgType::Integer: {
      const int n = value.get<int>();
      const bool same = value.is_number_float() ? value.get<double>() == n
                        : value.is_number_unsigned() ? value.get<std::uint64_t>() == static_cast<std::uint64_t>(n) && n >= 0
                                                     : value.get<std::int64_t>() == n;
      if (!same) std::abort();
      return;
    }
  }
}

Bridge bridge;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::vector<std::pair<std::string, std::vector<ArgType>>> methods = {
      {"GetVersion", {}},
      {"LoadBoltString", {ArgType::String}},
      {"SaveBoltString", {ArgType::String, ArgType::String}},
      {"StartOAuth", {ArgType::String, ArgType::String, ArgType::String}},
      {"PingHost", {ArgType::String, ArgType::Integer, ArgType::Integer}},
      {"InitializeWireGuard", {ArgType::Object}},
      {"SaveBoltJSON", {ArgType::String, ArgType::Object}},
      {"ClearBolt", {ArgType::StringList}},
      {"SetStartup", {ArgType::Boolean}},
  };
  for (const auto& [name, params] : methods) {
    bridge.bind(name, params, [params](const json& args) -> MethodResult {
      if (!args.is_array() || args.size() != params.size()) std::abort();
      for (std::size_t i = 0; i < params.size(); ++i) convert(args[i], params[i]);
      return args;
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const CallOutcome outcome = bridge.callRequest(body);
  switch (outcome.kind) {
    case CallOutcome::Kind::Result:
      if (!outcome.value.is_array()) std::abort();
      break;
    case CallOutcome::Kind::Failed: std::abort();  // the methods here never fail
    case CallOutcome::Kind::UnknownMethod:
    case CallOutcome::Kind::BadRequest:
      if (outcome.text.empty() || !outcome.value.is_null()) std::abort();
      break;
  }
  return 0;
}
