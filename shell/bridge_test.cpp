/*
 * Tests the bridge through its public calls. They cover argument checking on a method taking one
 * of each parameter type, whole request bodies for methods that answer, fail or answer nothing,
 * and the order in which events reach listeners.
 */
#include "bridge.h"

#include <gtest/gtest.h>

namespace veltrano::shell {
namespace {

using nlohmann::json;
using Kind = CallOutcome::Kind;

// Echo returns its argument list unchanged, so a successful call's value can be compared with what
// was sent. Fails returns an error, and Nothing returns JSON null.
void bindTestMethods(Bridge& bridge) {
  bridge.bind("Echo", {ArgType::String, ArgType::Integer, ArgType::Boolean, ArgType::Object, ArgType::StringList},
              [](const json& args) -> MethodResult { return args; });
  bridge.bind("Fails", {}, [](const json&) -> MethodResult { return core::fail("key not found: k"); });
  bridge.bind("Nothing", {}, [](const json&) -> MethodResult { return nullptr; });
}

TEST(BridgeTest, ChecksArgumentTypesBeforeTheMethodRuns) {
  Bridge bridge;
  bindTestMethods(bridge);
  // Most cases change one slot of this five-element shape, so a single argument is at fault and
  // the expected message names its position.
  json good = json::array({"s", 3, true, json::object({{"k", 1}}), json::array({"a", "b"})});
  struct Case {
    const char* name;
    json args;
    Kind kind;
    std::string text;
  } cases[] = {
      {"all fit", good, Kind::Result, ""},
      {"integral float", json::array({"s", 3.0, true, json::object(), json::array()}), Kind::Result, ""},
      {"fraction", json::array({"s", 3.5, true, json::object(), json::array()}), Kind::BadRequest,
       "Echo: argument 2 must be an integer"},
      {"largest 32-bit integer", json::array({"s", 2147483647, true, json::object(), json::array()}), Kind::Result, ""},
      {"smallest admitted integer", json::array({"s", -2147483647, true, json::object(), json::array()}), Kind::Result, ""},
      {"integer beyond 32 bits", json::array({"s", 29659650060, true, json::object(), json::array()}), Kind::BadRequest,
       "Echo: argument 2 must be an integer"},
      {"negative integer beyond 32 bits", json::array({"s", -4294967297, true, json::object(), json::array()}),
       Kind::BadRequest, "Echo: argument 2 must be an integer"},
      {"unsigned beyond 63 bits", json::array({"s", 18446744073709551615u, true, json::object(), json::array()}),
       Kind::BadRequest, "Echo: argument 2 must be an integer"},
      {"number as string", json::array({1, 3, true, json::object(), json::array()}), Kind::BadRequest,
       "Echo: argument 1 must be a string"},
      {"string as integer", json::array({"s", "3", true, json::object(), json::array()}), Kind::BadRequest,
       "Echo: argument 2 must be an integer"},
      {"number as boolean", json::array({"s", 3, 1, json::object(), json::array()}), Kind::BadRequest,
       "Echo: argument 3 must be a boolean"},
      {"null as object", json::array({"s", 3, true, nullptr, json::array()}), Kind::BadRequest,
       "Echo: argument 4 must be an object"},
      {"list with a number", json::array({"s", 3, true, json::object(), json::array({"a", 1})}), Kind::BadRequest,
       "Echo: argument 5 must be a list of strings"},
      {"too few", json::array({"s"}), Kind::BadRequest, "Echo takes 5 arguments, got 1"},
      {"args not a list", json::object(), Kind::BadRequest, "args must be a list"},
  };
  // Worked bounds: 2147483647 and −2147483647 pass. 29659650060 exceeds the upper bound and
  // −4294967297 falls below the lower one. 18446744073709551615 is stored as unsigned and exceeds
  // the bound. All three fail at argument 2 before Echo runs.
  for (const auto& c : cases) {
    CallOutcome out = bridge.call("Echo", c.args);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    // The value is compared only for results; a refused call's value is null.
    if (c.kind == Kind::Result) {
      EXPECT_EQ(out.value, c.args) << c.name;
    }
  }
}

// Covers each outcome a body can reach: a null result, a handler failure, an unknown name, a wrong
// shape (missing args, non-string method, not an object), text that does not parse, and a wrong
// argument count.
TEST(BridgeTest, RequestBodies) {
  Bridge bridge;
  bindTestMethods(bridge);
  struct Case {
    std::string body;
    Kind kind;
    std::string text;
    json value;
  } cases[] = {
      {R"({"method":"Nothing","args":[]})", Kind::Result, "", nullptr},
      {R"({"method":"Fails","args":[]})", Kind::Failed, "key not found: k", nullptr},
      {R"({"method":"Nope","args":[]})", Kind::UnknownMethod, "unknown method: Nope", nullptr},
      {R"({"method":"Nothing"})", Kind::BadRequest, R"(expected {"method": NAME, "args": [...]})", nullptr},
      {R"({"method":7,"args":[]})", Kind::BadRequest, R"(expected {"method": NAME, "args": [...]})", nullptr},
      {R"([1,2])", Kind::BadRequest, R"(expected {"method": NAME, "args": [...]})", nullptr},
      {R"({"method":"Nothing","args":[)", Kind::BadRequest, "body is not JSON", nullptr},
      {R"({"method":"Nothing","args":[1]})", Kind::BadRequest, "Nothing takes 0 arguments, got 1", nullptr},
  };
  for (const auto& c : cases) {
    CallOutcome out = bridge.callRequest(c.body);
    EXPECT_EQ(out.kind, c.kind) << c.body;
    EXPECT_EQ(out.text, c.text) << c.body;
    // Only a Result carries a value, and Nothing's is null, so every expected value here is null.
    EXPECT_EQ(out.value, c.value) << c.body;
  }
}

// Both listeners see the first two events. After the first unsubscribes, only the second sees the
// third, so removal affects just that id.
TEST(BridgeTest, EventsReachEveryListenerInOrderUntilUnsubscribed) {
  Bridge bridge;
  std::vector<std::string> first, second;
  uint64_t a = bridge.subscribe([&](const std::string& name, const json& args) { first.push_back(name + args.dump()); });
  bridge.subscribe([&](const std::string& name, const json& args) { second.push_back(name + args.dump()); });
  bridge.emit("VPNStatusDidChange", json::array({"connecting"}));
  bridge.emit("VPNStatusDidChange", json::array({"connected"}));
  bridge.unsubscribe(a);
  bridge.emit("VPNDidFail", json::array({"boom"}));
  // Each entry is the event name followed by the compact JSON of its arguments, so the check
  // covers name, payload and arrival order together.
  EXPECT_EQ(first, (std::vector<std::string>{R"(VPNStatusDidChange["connecting"])", R"(VPNStatusDidChange["connected"])"}));
  EXPECT_EQ(second, (std::vector<std::string>{R"(VPNStatusDidChange["connecting"])", R"(VPNStatusDidChange["connected"])",
                                              R"(VPNDidFail["boom"])"}));
}

}  // namespace
}  // namespace veltrano::shell
