/*
 * Implements a test double for command execution. run records each argument list, then answers
 * from the prefix rules added by on or onFixture, newest rule first. With no matching rule it
 * calls the handler set by setHandler, or returns an empty output. Rules, handler and recorded
 * calls share one mutex, and the handler is copied out and called after the lock is released.
 */
#include "fake_command_executor.h"

#include <fstream>
#include <sstream>

#include "core/json_value.h"

#ifndef VELTRANO_FIXTURES_DIR
#error "VELTRANO_FIXTURES_DIR must name tests/fixtures"
#endif

namespace veltrano::platform {

std::string FakeCommandExecutor::join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string FakeCommandExecutor::readFixture(const std::string& name) {
  // Fixtures come from the windows subdirectory of the compile-time fixtures directory. A missing
  // file throws instead of returning an error, so a test naming a wrong fixture fails at once.
  std::ifstream in(std::filesystem::path(VELTRANO_FIXTURES_DIR) / "windows" / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return core::trimSpace(text.str());
}

void FakeCommandExecutor::on(std::string prefix, CommandOutput reply) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(prefix), std::move(reply));
}

void FakeCommandExecutor::onFixture(std::string prefix, const std::string& fixture) {
  on(std::move(prefix), CommandOutput{readFixture(fixture), std::nullopt});
}

void FakeCommandExecutor::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::vector<std::string>> FakeCommandExecutor::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCommandExecutor::commandLines() const {
  std::vector<std::string> lines;
  for (const auto& c : calls()) lines.push_back(join(c));
  return lines;
}

void FakeCommandExecutor::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

CommandOutput FakeCommandExecutor::run(const core::Context& ctx, const std::vector<std::string>& args) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // The call is recorded before the context check, so a cancelled call still shows up in
    // calls().
    calls_.push_back(args);
    if (auto err = ctx.err()) return {"", *err};
    std::string line = join(args);
    // Reverse iteration makes the rule added last win. Matching is a plain prefix of the
    // blank-joined line, so a prefix "ab" also matches a command whose first word is "abc".
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (line.starts_with(it->first)) return it->second;
    }
    handler = handler_;
  }
  // Called outside the lock, so a handler may call on, setHandler or calls without deadlocking on
  // the non-recursive mutex.
  if (handler) return handler(ctx, args);
  return {};
}

}  // namespace veltrano::platform
