#include "text_log.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "clock_text.h"

namespace veltrano::core {

void textLog(std::string_view message) {
  std::string line = formatLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line keeps lines whole when several threads log at once.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace veltrano::core
