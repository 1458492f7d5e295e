// Test program: the real desktop shell showing the real page, with a back end of test answers in
// place of the application. It prints "call NAME" on standard output for every call the page
// makes, so a test can follow the page. StartOAuth answers with the next address given on the
// command line: the page's own sign-in code then hands that address to window.open.
//   desktop_page_host ADDRESS...
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "application.h"
#include "bridge.h"
#include "desktop_shell.h"

namespace {

using nlohmann::json;
using veltrano::shell::ArgType;
using veltrano::shell::MethodHandler;
using veltrano::shell::MethodResult;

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

}  // namespace

int main(int argc, char** argv) {
  std::mutex mu;
  std::deque<std::string> addresses(argv + 1, argv + argc);  // guarded by mu
  veltrano::shell::Bridge bridge;
  // An empty store: the page shows the sign-in screen.
  auto notFound = [](const json&) -> MethodResult { return veltrano::core::fail("key not found"); };
  auto nothing = [](const json&) -> MethodResult { return nullptr; };
  bindSaid(bridge, "LoadBoltString", {ArgType::String}, notFound);
  bindSaid(bridge, "LoadBoltJSON", {ArgType::String}, notFound);
  bindSaid(bridge, "SaveBoltString", {ArgType::String, ArgType::String}, nothing);
  bindSaid(bridge, "ClearOAuthResult", {}, nothing);
  bindSaid(bridge, "GetOAuthResult", {ArgType::String}, [](const json&) -> MethodResult { return ""; });
  bindSaid(bridge, "StartOAuth", {ArgType::String, ArgType::String, ArgType::String}, [&](const json&) -> MethodResult {
    std::lock_guard lock(mu);
    if (addresses.empty()) return veltrano::core::fail("no address left");
    std::string next = addresses.front();
    addresses.pop_front();
    return next;
  });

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
