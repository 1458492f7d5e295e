#pragma once
// The browser shell: desktop mode without a window. Serves the embedded front end and the bridge
// over HTTP on 127.0.0.1 and prints the address to open, with a token that is new for every run:
//   POST /bridge/call      Authorization: Bearer TOKEN, body {"method": NAME, "args": [...]}
//   GET  /bridge/events?token=TOKEN   server-sent events, each data line {"name": ..., "args": [...]}
// A request whose Origin is present and not the shell's own is refused. Static files need no token.
// The page counts as loaded once its first event stream is open.

#include <functional>
#include <string>

#include "application.h"
#include "bridge.h"
#include "core/context.h"
#include "core/error.h"

namespace veltrano::shell {

// 32 random bytes in URL-safe base64 without padding.
std::string newToken();

// Runs the application until the page calls Quit, the process is asked to end (SIGINT, SIGTERM; on
// Windows a console control event or the session's end) or `stop` ends; then runs the shutdown
// hook and returns. `port` 0 takes any free port. `listening` receives the page's address with its
// token ("http://127.0.0.1:PORT/#token=TOKEN") once requests are taken. Binds WindowMinimise (does
// nothing) and Quit into `bridge`.
core::Status runBrowserShell(Bridge& bridge, Application& app, int port,
                             const std::function<void(const std::string& pageAddress)>& listening,
                             const core::Context& stop = core::Context::background());

}  // namespace veltrano::shell
