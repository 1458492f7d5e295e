/*
 * Records each argument list under one mutex, then answers from the caller's cancelled context,
 * the prefix rules newest first, the optional handler, or an empty success, in that order.
 */
#include "fake_command_executor.h"

namespace veltrano::platform {

void FakeCommandExecutor::on(std::string prefix, CommandOutput reply) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(prefix), std::move(reply));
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
  for (const auto& c : calls()) lines.push_back(joinArgs(c));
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
    // Recorded before anything else, so cancelled calls and rule-matched calls also show up in
    // calls().
    calls_.push_back(args);
    if (auto err = ctx.err()) return {"", *err};
    std::string line = joinArgs(args);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      // A plain string prefix, not whole words: "route print" also matches "route printer".
      if (line.starts_with(it->first)) return it->second;
    }
    // Copied under the lock and called after it is released, so a handler may call on(), calls()
    // or run() on this fake without deadlocking on mu_.
    handler = handler_;
  }
  if (handler) return handler(ctx, args);
  return {};
}

}  // namespace veltrano::platform
