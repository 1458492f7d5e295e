#pragma once
// The plain text log on standard error: one line per message behind the local date and time.

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veltrano::core {

void textLog(std::string_view message);

template <typename... Args>
void textLogf(fmt::format_string<Args...> f, Args&&... args) {
  textLog(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace veltrano::core
