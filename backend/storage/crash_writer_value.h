#pragma once
// The value the crash test's writer stores under "k<i>": every third one is large enough for a blob file.

#include <string>

namespace veltrano::storage {

inline std::string crashWriterValue(long i) {
  std::string value = "value-" + std::to_string(i);
  if (i % 3 == 0) value.append(2000, static_cast<char>('a' + i % 26));
  return value;
}

}  // namespace veltrano::storage
