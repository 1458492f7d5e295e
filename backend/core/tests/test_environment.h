#pragma once
// Test support: setting and removing environment variables with either C library.

#include <cstdlib>
#include <string>

namespace veltrano::core {

// On Windows an empty value removes the variable.
inline void setEnv(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnv(const std::string& name) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace veltrano::core
