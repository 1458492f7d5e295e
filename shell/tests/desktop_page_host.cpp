// Test program: the real desktop shell showing the real page, with a back end of test answers in
// place of the application and a store in memory (empty at start: the page shows the sign-in
// screen). It prints "call NAME" on standard output for every call the page makes, so a test can
// follow the page.
//   desktop_page_host ADDRESS...
//     StartOAuth answers with the next ADDRESS: the page's own sign-in code then hands that
//     address to window.open.
//   desktop_page_host --sign-in PROVIDER
//     The sign-in methods are the product's own: StartOAuth opens its loopback listener, which
//     exchanges the code at PROVIDER/token and reads the profile at PROVIDER/userinfo (a stand-in
//     of the provider on loopback). The authorisation page itself is never fetched: the test's
//     launcher plays the provider there and follows the redirect.
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "application.h"
#include "auth/auth.h"
#include "auth/provider_endpoints.h"
#include "bridge.h"
#include "desktop_shell.h"

namespace {

using nlohmann::json;
using veltrano::shell::ArgType;
using veltrano::shell::MethodHandler;
using veltrano::shell::MethodResult;
namespace auth = veltrano::auth;

// What a release's build settings give the page; the page of a test build carries no client.
constexpr const char* kClientId = "page-host.apps.example.test";
constexpr const char* kClientSecret = "page-host-client-secret";
// A reserved name that never resolves: nothing but the test's launcher reads this address.
constexpr const char* kAuthAddress = "https://accounts.example.test/o/oauth2/auth";

class PageHost final : public veltrano::shell::Application {
 public:
  void startup(veltrano::shell::Host&) override {}
  void domReady() override { say("page loaded"); }
  bool beforeClose() override { return false; }
  void shutdown() override {}
  void secondInstance() override {}

  static void say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

void bindSaid(veltrano::shell::Bridge& bridge, std::string name, std::vector<ArgType> params, MethodHandler handler) {
  bridge.bind(name, std::move(params), [name, handler = std::move(handler)](const json& args) {
    PageHost::say("call " + name);
    return handler(args);
  });
}

// The page's store: strings and JSON objects by key, as the back end keeps them.
class MemoryStore {
 public:
  void bindTo(veltrano::shell::Bridge& bridge) {
    auto save = [this](const json& args) -> MethodResult {
      std::lock_guard lock(mu_);
      values_[args[0].get<std::string>()] = args[1];
      return nullptr;
    };
    auto load = [this](const json& args) -> MethodResult {
      std::lock_guard lock(mu_);
      auto found = values_.find(args[0].get<std::string>());
      if (found == values_.end()) return veltrano::core::fail("key not found: " + args[0].get<std::string>());
      return found->second;
    };
    bindSaid(bridge, "SaveBoltString", {ArgType::String, ArgType::String}, save);
    bindSaid(bridge, "SaveBoltJSON", {ArgType::String, ArgType::Object}, save);
    bindSaid(bridge, "LoadBoltString", {ArgType::String}, load);
    bindSaid(bridge, "LoadBoltJSON", {ArgType::String}, load);
  }

 private:
  std::mutex mu_;
  std::map<std::string, json> values_;  // guarded by mu_
};

// StartOAuth answers with the given addresses in turn; no sign-in ever finishes.
struct Addresses {
  std::mutex mu;
  std::deque<std::string> left;  // guarded by mu
};

void bindAddresses(veltrano::shell::Bridge& bridge, std::deque<std::string> given) {
  auto addresses = std::make_shared<Addresses>();
  addresses->left = std::move(given);
  bindSaid(bridge, "ClearOAuthResult", {}, [](const json&) -> MethodResult { return nullptr; });
  bindSaid(bridge, "GetOAuthResult", {ArgType::String}, [](const json&) -> MethodResult { return ""; });
  bindSaid(bridge, "StartOAuth", {ArgType::String, ArgType::String, ArgType::String},
           [addresses](const json&) -> MethodResult {
             std::lock_guard lock(addresses->mu);
             if (addresses->left.empty()) return veltrano::core::fail("no address left");
             std::string next = addresses->left.front();
             addresses->left.pop_front();
             return next;
           });
}

// The product's sign-in, with the provider's endpoints at `provider`.
void bindSignIn(veltrano::shell::Bridge& bridge, const std::string& provider) {
  auth::ProviderEndpoints endpoints = auth::publishedEndpoints();
  endpoints.GoogleAuthURL = kAuthAddress;
  endpoints.GoogleTokenURL = provider + "/token";
  endpoints.GoogleUserInfoURL = provider + "/userinfo";
  auth::setProviderEndpoints(endpoints);
  bindSaid(bridge, "ClearOAuthResult", {}, [](const json&) -> MethodResult {
    auth::ClearOAuthResult();
    return nullptr;
  });
  bindSaid(bridge, "GetOAuthResult", {ArgType::String},
           [](const json& args) -> MethodResult { return auth::GetOAuthResult(args[0].get<std::string>()); });
  bindSaid(bridge, "StartOAuth", {ArgType::String, ArgType::String, ArgType::String},
           [](const json& args) -> MethodResult {
             auto address = auth::StartOAuth(args[0].get<std::string>(), kClientId, kClientSecret);
             if (!address) return std::unexpected(address.error());
             return *address;
           });
}

// What the signed-in screens ask of a back end with no tunnel.
void bindIdleConnection(veltrano::shell::Bridge& bridge) {
  bindSaid(bridge, "GetActiveProtocol", {}, [](const json&) -> MethodResult { return "wireguard"; });
  bindSaid(bridge, "GetCurrentVPNStatus", {}, [](const json&) -> MethodResult { return "disconnected"; });
  bindSaid(bridge, "GetKillSwitchState", {}, [](const json&) -> MethodResult {
    return json{{"engaged", false}, {"reason", ""}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::deque<std::string> args(argv + 1, argv + argc);
  veltrano::shell::Bridge bridge;
  MemoryStore store;
  store.bindTo(bridge);
  if (args.size() == 2 && args[0] == "--sign-in") {
    bindSignIn(bridge, args[1]);
  } else {
    bindAddresses(bridge, std::move(args));
  }
  bindIdleConnection(bridge);

  PageHost host;
  auto ran = veltrano::shell::runDesktopShell(
      bridge, host, {.title = "Veltrano page host", .width = 390, .height = 700, .background = "#0b1229",
                     .instanceId = "veltrano-page-host"});
  if (!ran) {
    std::fprintf(stderr, "desktop_page_host: %s\n", ran.error().text().c_str());
    return 1;
  }
  return 0;
}
